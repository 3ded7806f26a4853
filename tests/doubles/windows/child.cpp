// A Windows program of our own for the process layer's tests: it does what
// its arguments say, in order.
//   --out TEXT / --err TEXT   write TEXT to standard output / error
//   --out-bytes N / --err-bytes N
//                             write N bytes ("0123456789" repeated)
//   --cat                     copy standard input to standard output
//   --args                    print the remaining arguments, as the C runtime
//                             split them, each followed by a NUL, and end
//   --env NAME                print the variable's value ("<unset>" if none)
//   --load NAME               load the library NAME by the default search
//                             and print "loaded" (or end with exit code 1)
//   --cwd                     print the current folder
//   --console-window FILE     write "window" or "none" (its console's window)
//                             to FILE
//   --exec PATH               start PATH afresh through the process layer
//   --hold FILE               create FILE and keep it open, shared with
//                             nobody, until the program ends
//   --hang                    wait for ever (until the program is ended)
//   --until FILE              wait until FILE exists
//   --exit N                  end with exit code N
//   --spawn ARGS...           start this program again with ARGS (all that
//                             follow), handing it our standard streams, and
//                             go on at once: a helper that holds our pipes
//   --spawn-quiet ARGS...     the same with no standard streams (nor console)
//                             at all
//   --run N ARGS...           run this program with the N arguments that
//                             follow through the process layer (run()),
//                             print "ran N" for its exit code and go on
//   --run-outliving N ARGS... the same for a program that outlives us
//   --detach N ARGS...        start it with spawn_detached() and go on
// Started with no arguments at all and TV_CHILD_MARKER set, it writes its
// argument count to that file: how a fresh start by --exec shows itself.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

namespace {

void put(FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

// Starts this program with `args`, our standard streams handed on (or none),
// without waiting for it.
bool spawn_self(const std::vector<std::string>& args, bool with_streams) {
  wchar_t self[MAX_PATH * 4];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::vector<std::string> argv = {tv::platform::win::narrow(self)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = tv::platform::win::widen(tv::platform::win::command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE streams[3] = {};
  if (with_streams) {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i)
      ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(which[i]), ::GetCurrentProcess(), &streams[i], 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = streams[0];
    si.hStdOutput = streams[1];
    si.hStdError = streams[2];
  }
  PROCESS_INFORMATION pi{};
  // A console program started without streams of its own still gets ours,
  // handed on by the system: the quiet one has no console at all.
  const DWORD flags = with_streams ? CREATE_NO_WINDOW : DETACHED_PROCESS;
  const BOOL ok =
      ::CreateProcessW(self, line.data(), nullptr, nullptr, with_streams, flags, nullptr, nullptr, &si, &pi);
  for (HANDLE h : streams)
    if (h) ::CloseHandle(h);
  if (!ok) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

std::string repeat(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tv::platform::win::narrow(wargv[i]));
  if (args.empty()) {
    if (const char* marker = std::getenv("TV_CHILD_MARKER")) {
      FILE* f = std::fopen(marker, "wb");
      if (!f) return 1;
      std::fprintf(f, "%d", argc);
      std::fclose(f);
    }
    return 0;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string next = i + 1 < args.size() ? args[i + 1] : std::string();
    if (a == "--out") {
      put(stdout, next), ++i;
    } else if (a == "--err") {
      put(stderr, next), ++i;
    } else if (a == "--out-bytes") {
      put(stdout, repeat(std::stoul(next))), ++i;
    } else if (a == "--err-bytes") {
      put(stderr, repeat(std::stoul(next))), ++i;
    } else if (a == "--cat") {
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, stdout);
    } else if (a == "--args") {
      for (std::size_t j = i + 1; j < args.size(); ++j) put(stdout, args[j] + '\0');
      break;
    } else if (a == "--env") {
      const wchar_t* v = _wgetenv(tv::platform::win::widen(next).c_str());
      put(stdout, v ? tv::platform::win::narrow(v) : "<unset>"), ++i;
    } else if (a == "--load") {
      if (!::LoadLibraryW(tv::platform::win::widen(next).c_str())) return 1;
      put(stdout, "loaded"), ++i;
    } else if (a == "--cwd") {
      wchar_t buf[MAX_PATH * 4];
      const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
      put(stdout, tv::platform::win::narrow(std::wstring_view(buf, n)));
    } else if (a == "--console-window") {
      FILE* f = _wfopen(tv::platform::win::widen(next).c_str(), L"wb");
      if (!f) return 1;
      put(f, ::GetConsoleWindow() ? "window" : "none"), ++i;
      std::fclose(f);
    } else if (a == "--exec") {
      std::fflush(stdout);
      const tv::Error e = tv::platform::exec_replace(next);
      put(stderr, e.message());
      return 99;
    } else if (a == "--hold") {
      // Left open on purpose: the system closes it when the program ends.
      if (::CreateFileW(tv::platform::win::widen(next).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr) == INVALID_HANDLE_VALUE)
        return 1;
      ++i;
    } else if (a == "--hang") {
      std::fflush(nullptr);
      ::Sleep(INFINITE);
    } else if (a == "--until") {
      while (::GetFileAttributesW(tv::platform::win::widen(next).c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(20);
      ++i;
    } else if (a == "--spawn" || a == "--spawn-quiet") {
      if (!spawn_self({args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()}, a == "--spawn")) return 1;
      break;
    } else if (a == "--run" || a == "--run-outliving" || a == "--detach") {
      const std::size_t n = std::stoul(next);
      const auto first = args.begin() + static_cast<std::ptrdiff_t>(i) + 2;
      wchar_t self[MAX_PATH * 4];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
      const tv::platform::Command inner{
          tv::platform::win::narrow(self), {first, first + static_cast<std::ptrdiff_t>(n)}, {}, {}};
      if (a == "--detach") {
        if (!tv::platform::spawn_detached(inner)) return 1;
      } else {
        auto r = tv::platform::run(inner, {.outlives_app = a == "--run-outliving"});
        put(stdout, r ? "ran " + std::to_string(r->exit_code) + "\n" : r.error().message() + "\n");
        std::fflush(stdout);
      }
      i += n + 1;
    } else if (a == "--exit") {
      std::fflush(nullptr);
      return std::stoi(next);
    } else {
      put(stderr, "unknown action " + a);
      return 125;
    }
  }
  std::fflush(nullptr);
  return 0;
}
