#include "platform/process.hpp"

#include <windows.h>
// After <windows.h>, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "platform/os_text.hpp"
#include "platform/shared/command_check.hpp"
#include "platform/shared/kept_output.hpp"
#include "platform/shared/streamed_lines.hpp"
#include "platform/shared/watchdog.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

namespace tv::platform {
namespace win {

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    if (i == 0) {
      // The runtime reads the program name up to the next blank, or between
      // quotes, with no escapes at all.
      const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
      if (quote) line += '"';
      line += arg;
      if (quote) line += '"';
      continue;
    }
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;  // backslashes without a quote after them are taken literally
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Each backslash before a quote doubled, and the quote escaped.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Doubled before the closing quote, so that they do not escape it.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace win

namespace {

using win::Handle;

std::wstring system_folder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

std::wstring windows_folder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows");
}

// The Windows tools the application starts, by their fixed places: a search
// by name would also take a program of that name from the application's
// folder or the current folder.
std::optional<std::filesystem::path> windows_tool(std::string_view name) {
  std::string n = text::ascii_lower(name);
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  const std::filesystem::path system32(system_folder());
  if (n == "wsl" || n == "reg" || n == "where" || n == "shutdown") return system32 / (n + ".exe");
  if (n == "powershell") return system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  if (n == "explorer") return std::filesystem::path(windows_folder()) / "explorer.exe";
  return std::nullopt;
}

bool is_file(const std::filesystem::path& p) {
  const DWORD a = ::GetFileAttributesW(win::api_path(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The environment for the child: ours, with the command's variables set.
// Names are compared without regard to case, as Windows does; the block is
// sorted the same way, as the system expects.
std::optional<std::wstring> child_environment(const Command& cmd) {
  if (cmd.env.empty()) return std::nullopt;
  struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_LESS_THAN;
    }
  };
  std::map<std::wstring, std::wstring, NoCase> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      std::wstring_view kv(e);
      // Entries such as "=C:=C:\dir" (the current folder of each drive) have
      // a name that starts with "=".
      const auto eq = kv.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.emplace(std::wstring(kv.substr(0, eq)), std::wstring(kv.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : cmd.env) vars.insert_or_assign(win::widen(k), win::widen(v));
  std::wstring out;
  for (const auto& [k, v] : vars) {
    out += k;
    out += L'=';
    out += v;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Where each of the child's standard streams goes, or none of them given:
// the child then shares this process's console.
struct Stdio {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  [[nodiscard]] bool given() const { return in || out || err; }
};

enum class Window {
  none,         // a console without a window
  shared,       // this process's console, if any
  new_console,  // a console window of its own
};

// Spawns run one at a time from here, while the child's ends of their pipes
// are inheritable: a second spawn meanwhile would hand them to its child
// too, and the first child's reader would then wait for that one's end.
std::mutex& spawn_lock() {
  static std::mutex m;
  return m;
}

bool has_console() { return ::GetConsoleWindow() != nullptr || ::GetConsoleCP() != 0; }

// The programs one run started: its program and everything that one starts,
// in a job object of their own. A time-out or too much output ends the job
// whole, a helper that holds the output pipes included; and as the job ends
// when its last handle closes, the system ends what is left of it when the
// application ends, however it ends. A program may still leave the job when
// it asks to (breakaway), as one that means to outlive its starter does.
class ProcessTree {
 public:
  ProcessTree() : job_(::CreateJobObjectW(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (job_ && !::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      job_.reset();
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  ProcessTree(ProcessTree&&) = delete;
  ProcessTree& operator=(ProcessTree&&) = delete;
  // What is left running after the run (a helper that let go of the pipes)
  // is not ended now; its job is kept until it is empty, or until the
  // application ends.
  ~ProcessTree() {
    if (adopted_) keep_until_empty(std::move(job_));
  }

  // The system may refuse a job (one this process runs in that allows none
  // inside it); the run then goes on with the program alone.
  void adopt(HANDLE process) {
    process_ = process;
    adopted_ = job_ && ::AssignProcessToJobObject(job_.get(), process);
  }

  // Ends the tree; from any thread, while the run still holds the process.
  void end() const {
    if (adopted_ && ::TerminateJobObject(job_.get(), 1)) return;
    if (process_) ::TerminateProcess(process_, 1);
  }

 private:
  static bool empty(const Handle& job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    return !::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
           info.ActiveProcesses == 0;
  }

  static void keep_until_empty(Handle job) {
    static std::mutex mutex;
    static std::vector<Handle> kept;  // never destroyed: the process's end closes them
    std::lock_guard lock(mutex);
    std::erase_if(kept, [](const Handle& j) { return empty(j); });
    if (!empty(job)) kept.push_back(std::move(job));
  }

  Handle job_;
  HANDLE process_ = nullptr;
  bool adopted_ = false;
};

Result<Handle> spawn(const Command& cmd, const Stdio& io, Window window, ProcessTree* tree = nullptr) {
  if (auto cut = shared::nul_cut(cmd)) return fail("{} holds a NUL character", *cut);
  auto program = find_program(cmd.program);
  if (!program) return fail(os_error_text(ERROR_FILE_NOT_FOUND));

  std::vector<std::string> argv;
  argv.push_back(win::narrow(program->native()));
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::wstring line = win::widen(win::command_line(argv));
  const auto env = child_environment(cmd);
  const std::wstring cwd = cmd.cwd.empty() ? std::wstring() : win::api_path(cmd.cwd);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (env ? CREATE_UNICODE_ENVIRONMENT : 0);
  if (window == Window::none) flags |= CREATE_NO_WINDOW;
  if (window == Window::new_console) flags |= CREATE_NEW_CONSOLE;
  // Put into its tree before it runs a single instruction, so that nothing
  // it starts can be outside.
  if (tree) flags |= CREATE_SUSPENDED;
  // Exactly the three streams are inherited, nothing else of this process.
  std::vector<HANDLE> inherit;
  if (io.given()) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = io.in;
    si.StartupInfo.hStdOutput = io.out;
    si.StartupInfo.hStdError = io.err;
    for (HANDLE h : {io.in, io.out, io.err})
      if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(win::last_error_text());
  if (!inherit.empty() && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                       inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attrs);
    return fail(win::last_error_text());
  }
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  // The program is named in full, so CreateProcess does no search of its own.
  const BOOL ok = ::CreateProcessW(program->native().c_str(), line.data(), nullptr, nullptr, !inherit.empty(), flags,
                                   env ? const_cast<wchar_t*>(env->c_str()) : nullptr,
                                   cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail(os_error_text(static_cast<int>(err)));
  Handle process(pi.hProcess), thread(pi.hThread);
  if (tree) {
    tree->adopt(process.get());
    // One left suspended would never end, and its run would wait for ever.
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const std::string why = win::last_error_text();
      ::TerminateProcess(process.get(), 1);
      return fail(why);
    }
  }
  return process;
}

Result<int> wait_for(const Handle& process) {
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return fail(win::last_error_text());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(win::last_error_text());
  return static_cast<int>(code);
}

// Starts `cmd` with this process's standard streams (those it has) and its
// console.
Result<Handle> spawn_with_our_streams(const Command& cmd) {
  std::lock_guard lock(spawn_lock());
  Handle in, out, err;
  auto dup = [](DWORD which, Handle& into) {
    const HANDLE h = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (h && h != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
      into = Handle(copy);
  };
  dup(STD_INPUT_HANDLE, in);
  dup(STD_OUTPUT_HANDLE, out);
  dup(STD_ERROR_HANDLE, err);
  return spawn(cmd, Stdio{in.get(), out.get(), err.get()}, Window::shared);
}

struct Pipe {
  Handle read, write;
};

// A pipe with an end for the child (its read end when `child_reads`) that
// can be inherited, and one for us that cannot.
Result<Pipe> make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 1 << 16)) return fail(win::last_error_text());
  Pipe p{Handle(r), Handle(w)};
  // Our own end stays with us.
  ::SetHandleInformation(child_reads ? p.write.get() : p.read.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

Result<Handle> null_device(bool for_writing) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(win::last_error_text());
  return h;
}

// Chunks of both outputs, handed from the reading threads to the caller's
// thread. Bounded, so that a caller that takes its time slows the child down
// through its pipes instead of this queue growing without end.
class Outputs {
 public:
  struct Chunk {
    bool is_error = false;
    bool end = false;
    std::string bytes;
  };

  void push(Chunk c) {
    std::unique_lock lock(m_);
    space_.wait(lock, [&] { return queued_ < kLimit || c.end; });
    queued_ += c.bytes.size();
    chunks_.push_back(std::move(c));
    data_.notify_one();
  }

  Chunk pop() {
    std::unique_lock lock(m_);
    data_.wait(lock, [&] { return !chunks_.empty(); });
    Chunk c = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= c.bytes.size();
    space_.notify_all();
    return c;
  }

 private:
  static constexpr std::size_t kLimit = 1 << 20;
  std::mutex m_;
  std::condition_variable data_, space_;
  std::deque<Chunk> chunks_;
  std::size_t queued_ = 0;
};

void read_all(HANDLE from, bool is_error, Outputs& to) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // A broken pipe is the end: the child and all that share its output are gone.
    if (!::ReadFile(from, buf, sizeof buf, &n, nullptr) || n == 0) break;
    to.push({is_error, false, std::string(buf, n)});
  }
  to.push({is_error, true, {}});
}

// Writes `input` to the child, then closes its standard input; the text of
// a failure (the child stopped reading), if any.
std::optional<std::string> write_all(Handle to, std::string_view input) {
  for (std::size_t done = 0; done < input.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 16));
    DWORD n = 0;
    if (!::WriteFile(to.get(), input.data() + done, chunk, &n, nullptr)) return win::last_error_text();
    done += n;
  }
  return std::nullopt;
}

// Serves the three pipes together, input on a thread of its own and each
// output on another, so the child never waits on us; the sinks are called on
// this thread. Returns the input's failure text, if any.
template <class OnOut, class OnErr>
std::optional<std::string> pump(Handle in, std::string_view input, Handle out, Handle err, OnOut&& on_out,
                                OnErr&& on_err) {
  std::optional<std::string> input_error;
  std::thread writer;
  if (in)
    writer = std::thread(
        [&input_error, input, h = std::move(in)]() mutable { input_error = write_all(std::move(h), input); });
  Outputs outputs;
  int open = 0;
  std::thread out_reader, err_reader;
  if (out) {
    ++open;
    out_reader = std::thread([&, h = out.get()] { read_all(h, false, outputs); });
  }
  if (err) {
    ++open;
    err_reader = std::thread([&, h = err.get()] { read_all(h, true, outputs); });
  }
  // A sink that throws stops the handing over; the rest is still read (and
  // dropped) until the program ends, so that no thread is left behind.
  std::exception_ptr thrown;
  while (open > 0) {
    auto c = outputs.pop();
    if (c.end) {
      --open;
    } else if (!thrown) {
      try {
        if (c.is_error) {
          on_err(std::string_view(c.bytes));
        } else {
          on_out(std::string_view(c.bytes));
        }
      } catch (...) {
        thrown = std::current_exception();
      }
    }
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  if (writer.joinable()) writer.join();
  if (thrown) std::rethrow_exception(thrown);
  return input_error;
}

struct Started {
  std::unique_ptr<ProcessTree> tree;  // none for a program that outlives the application
  Handle process;
  Handle in, out, err;  // our ends
};

// Starts `cmd` with piped streams: standard input from `input` (or the null
// device), both outputs captured (or to the null device); in a tree of its
// own unless it outlives the application.
Result<Started> start_piped(const Command& cmd, bool pipe_input, bool capture, bool outlives_app) {
  Started s;
  if (!outlives_app) s.tree = std::make_unique<ProcessTree>();
  Handle child_in, child_out, child_err;
  std::lock_guard lock(spawn_lock());
  if (pipe_input) {
    auto p = make_pipe(true);
    if (!p) return fail(p.error());
    child_in = std::move(p->read);
    s.in = std::move(p->write);
  } else {
    auto n = null_device(false);
    if (!n) return fail(n.error());
    child_in = std::move(*n);
  }
  if (capture) {
    auto po = make_pipe(false);
    if (!po) return fail(po.error());
    auto pe = make_pipe(false);
    if (!pe) return fail(pe.error());
    child_out = std::move(po->write);
    s.out = std::move(po->read);
    child_err = std::move(pe->write);
    s.err = std::move(pe->read);
  } else {
    auto n = null_device(true);
    if (!n) return fail(n.error());
    child_out = std::move(*n);
  }
  auto process = spawn(cmd, Stdio{child_in.get(), child_out.get(), child_err ? child_err.get() : child_out.get()},
                       Window::none, s.tree.get());
  if (!process) return fail(process.error());
  s.process = std::move(*process);
  return s;  // the child's ends close here, still under the lock
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || holds_nul(name)) return std::nullopt;
  if (name.find_first_of("/\\:") != std::string_view::npos) return std::filesystem::path(win::widen(name));
  if (auto tool = windows_tool(name)) return tool;
  // Other programs from PATH alone (not the current folder, which the
  // system's own search takes first); a name without an extension is the
  // program NAME.exe.
  const std::wstring wname = win::widen(name);
  const bool has_extension = std::filesystem::path(wname).has_extension();
  const DWORD need = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring path(need, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), need));
  std::wstring_view rest(path);
  for (;;) {
    const auto semi = rest.find(L';');
    std::wstring dir(rest.substr(0, semi));
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      const std::filesystem::path base = std::filesystem::path(dir) / wname;
      if (has_extension && is_file(base)) return base;
      auto exe = base;
      exe += L".exe";
      if (is_file(exe)) return exe;
    }
    if (semi == std::wstring_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

Result<Output> run(const Command& cmd, const RunOptions& options) {
  auto s = start_piped(cmd, options.input.has_value(), !options.discard_output, options.outlives_app);
  if (!s) return fail(s.error());
  // Ending the tree closes every end of the pipes but ours, which ends the
  // pump.
  const auto end = [&s] {
    if (s->tree)
      s->tree->end();
    else
      ::TerminateProcess(s->process.get(), 1);
  };
  std::optional<shared::Watchdog> watchdog;
  if (options.timeout) watchdog.emplace(*options.timeout, end);
  Output result;
  shared::KeptOutput kept(result);
  // Past the cap the rest is read and dropped until the ended tree lets go
  // of the pipes.
  bool ended = false;
  const auto keep = [&](bool is_error) {
    return [&, is_error](std::string_view d) {
      if (kept.take(is_error, d) || std::exchange(ended, true)) return;
      end();
    };
  };
  pump(std::move(s->in), options.input.value_or(""), std::move(s->out), std::move(s->err), keep(false), keep(true));
  auto code = wait_for(s->process);
  if (watchdog && watchdog->stop()) return fail("{} did not end within {} ms", cmd.program, options.timeout->count());
  if (kept.passed()) return fail(kept.too_much(cmd.program));
  if (!code) return fail(code.error());
  result.exit_code = *code;
  return result;
}

Result<StreamedExit> run_streamed(const Command& cmd, std::string_view input, const LineHandler& on_line) {
  auto s = start_piped(cmd, true, true, false);
  if (!s) return fail(s.error());
  shared::StreamedLines lines(on_line);
  StreamedExit result;
  if (input.empty()) s->in.reset();
  result.input_error = pump(
      std::move(s->in), input, std::move(s->out), std::move(s->err), [&](std::string_view d) { lines.feed(false, d); },
      [&](std::string_view d) { lines.feed(true, d); });
  lines.finish();
  auto code = wait_for(s->process);
  if (!code) return fail(code.error());
  result.exit_code = *code;
  return result;
}

Result<int> run_console(const Command& cmd) {
  // Started from a console, the program shares it (and our standard streams,
  // wherever they lead), as a terminal program would; a window program has
  // no console, so the program gets a window of its own to type in.
  auto process = has_console() ? spawn_with_our_streams(cmd) : spawn(cmd, Stdio{}, Window::new_console);
  if (!process) return fail(process.error());
  return wait_for(*process);
}

Result<void> spawn_detached(const Command& cmd) {
  auto s = start_piped(cmd, false, false, true);
  if (!s) return fail(s.error());
  return {};  // nothing to reap on Windows: the handle goes, the process runs on
}

Result<void> open_url(std::string_view link) {
  if (!link_in_scope(link)) return fail("not a web, mail or phone link");
  const std::wstring wide = win::widen(link);
  // The opener may hand the link over through COM on this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"open";
  sei.lpFile = wide.c_str();
  sei.nShow = SW_SHOWNORMAL;
  const BOOL ok = ::ShellExecuteExW(&sei);
  const DWORD err = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) return fail(os_error_text(static_cast<int>(err)));
  return {};
}

Result<void> check_executable(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail("the path holds a NUL character");
  DWORD type = 0;
  if (!::GetBinaryTypeW(win::api_path(path).c_str(), &type)) return fail(win::last_error_text());
  return {};
}

Error exec_replace(const std::filesystem::path& exe) {
  if (holds_nul(exe)) return Error("the path holds a NUL character");
  std::fflush(nullptr);
  // Windows cannot replace a running program: the fresh start runs beside
  // this one, which then ends. It gets our standard streams and no other
  // handle of this run.
  auto process = spawn_with_our_streams(Command{win::narrow(exe.native()), {}, {}, {}});
  if (!process) return process.error();
  ::ExitProcess(0);
}

}  // namespace tv::platform
