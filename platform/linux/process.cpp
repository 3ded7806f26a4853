#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fd.hpp"
#include "platform/os_text.hpp"
#include "platform/paths.hpp"
#include "platform/shared/command_check.hpp"
#include "platform/shared/kept_output.hpp"
#include "platform/shared/streamed_lines.hpp"
#include "platform/shared/watchdog.hpp"

extern char** environ;

namespace tv::platform {
namespace {

// Writing to a pipe whose reader is gone must fail with EPIPE, not kill us.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::filesystem::path& p) {
  if (holds_nul(p)) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq));
    if (!env.contains(key)) order.push_back(key);
    env[key] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : cmd.env) {
    if (!env.contains(k)) order.push_back(k);
    env[k] = v;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(k + "=" + env[k]);
  return out;
}

// Where each of the child's three standard streams goes.
struct Stdio {
  int in = -1, out = -1, err = -1;  // -1: inherit
  bool null_in = false, null_out = false;
};

// `own_group`: the child leads a process group of its own, which a time-out
// ends whole (a script's helpers hold the same pipes).
Result<pid_t> spawn(const Command& cmd, const Stdio& io, bool own_group = false) {
  ignore_sigpipe();
  if (auto cut = shared::nul_cut(cmd)) return fail("{} holds a NUL character", *cut);
  auto program = find_program(cmd.program);
  if (!program) return fail(os_error_text(ENOENT));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  if (io.null_in) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (io.in >= 0) posix_spawn_file_actions_adddup2(&fa, io.in, 0);
  if (io.null_out) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (io.out >= 0) posix_spawn_file_actions_adddup2(&fa, io.out, 1);
  if (io.err >= 0) posix_spawn_file_actions_adddup2(&fa, io.err, 2);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());

  std::vector<std::string> args;
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment(cmd);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Pumps `input` into `in` and both outputs into the sinks until the outputs
// end, or until a sink answers false: then all three are closed at once. The
// three pipes are served together, so the child never waits on us.
template <class OnOut, class OnErr>
std::optional<std::string> pump(Fd& in, std::string_view input, Fd& out, Fd& err, OnOut&& on_out, OnErr&& on_err) {
  std::optional<std::string> input_error;
  size_t written = 0;
  if (in) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  if (in && input.empty()) in.reset();
  char buf[8192];
  while (out || err || in) {
    pollfd fds[3];
    int n = 0;
    int iout = -1, ierr = -1, iin = -1;
    if (out) {
      iout = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      ierr = n;
      fds[n++] = {err.get(), POLLIN, 0};
    }
    if (in) {
      iin = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    auto drain = [&](Fd& fd, short revents, auto& sink) {
      if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        stop = stop || !sink(std::string_view(buf, size_t(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (iout >= 0) drain(out, fds[iout].revents, on_out);
    if (ierr >= 0 && !stop) drain(err, fds[ierr].revents, on_err);
    if (stop) {
      out.reset();
      err.reset();
      in.reset();
      break;
    }
    if (iin >= 0 && (fds[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += size_t(w);
        if (written == input.size()) in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        input_error = os_error_text(errno);
        in.reset();
      }
    }
  }
  return input_error;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || holds_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        auto candidate = std::filesystem::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto dir = executable_dir()) {
    auto candidate = *dir / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<Output> run(const Command& cmd, const RunOptions& options) {
  Stdio io;
  Pipe in, out, err;
  if (options.input) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
    io.in = in.read.get();
  } else {
    io.null_in = true;
  }
  if (options.discard_output) {
    io.null_out = true;
  } else {
    auto po = make_pipe();
    if (!po) return fail(po.error());
    auto pe = make_pipe();
    if (!pe) return fail(pe.error());
    out = std::move(*po);
    err = std::move(*pe);
    io.out = out.write.get();
    io.err = err.write.get();
  }
  // Its own process group is the program's tree: a time-out or too much
  // output ends the group, helpers that hold its pipes included. Only a
  // program that outlives the application leaves it to its own.
  const bool own_group = !options.outlives_app;
  auto pid = spawn(cmd, io, own_group);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!pid) return fail(pid.error());

  // Until the program is reaped below, its id (and so its group's) names
  // nothing else.
  const auto end_tree = [target = own_group ? -*pid : *pid] { ::kill(target, SIGKILL); };
  std::optional<shared::Watchdog> watchdog;
  if (options.timeout) watchdog.emplace(*options.timeout, end_tree);
  Output result;
  shared::KeptOutput kept(result);
  const auto keep = [&](bool is_error) {
    return [&, is_error](std::string_view d) {
      if (kept.take(is_error, d)) return true;
      end_tree();
      return false;
    };
  };
  pump(in.write, options.input.value_or(""), out.read, err.read, keep(false), keep(true));
  if (watchdog) {
    // Waits for the end without reaping, so that the group's id cannot name
    // another process while the watchdog may still use it.
    siginfo_t info{};
    while (::waitid(P_PID, *pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (watchdog->stop()) {
      (void)wait_for(*pid);
      return fail("{} did not end within {} ms", cmd.program, options.timeout->count());
    }
  }
  auto code = wait_for(*pid);
  if (kept.passed()) return fail(kept.too_much(cmd.program));
  if (!code) return fail(code.error());
  result.exit_code = *code;
  return result;
}

Result<StreamedExit> run_streamed(const Command& cmd, std::string_view input, const LineHandler& on_line) {
  auto pin = make_pipe();
  if (!pin) return fail(pin.error());
  auto pout = make_pipe();
  if (!pout) return fail(pout.error());
  auto perr = make_pipe();
  if (!perr) return fail(perr.error());
  Stdio io{pin->read.get(), pout->write.get(), perr->write.get()};
  auto pid = spawn(cmd, io);
  pin->read.reset();
  pout->write.reset();
  perr->write.reset();
  if (!pid) return fail(pid.error());

  shared::StreamedLines lines(on_line);
  const auto to_lines = [&](bool is_error) {
    return [&, is_error](std::string_view d) {
      lines.feed(is_error, d);
      return true;
    };
  };
  StreamedExit result;
  result.input_error = pump(pin->write, input, pout->read, perr->read, to_lines(false), to_lines(true));
  lines.finish();
  auto code = wait_for(*pid);
  if (!code) return fail(code.error());
  result.exit_code = *code;
  return result;
}

Result<int> run_console(const Command& cmd) {
  auto pid = spawn(cmd, Stdio{});
  if (!pid) return fail(pid.error());
  return wait_for(*pid);
}

Result<void> spawn_detached(const Command& cmd) {
  Stdio io;
  io.null_in = true;
  io.null_out = true;
  auto pid = spawn(cmd, io);
  if (!pid) return fail(pid.error());
  // Reap it in the background so no zombie stays behind.
  pid_t child = *pid;
  std::thread([child] {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<void> open_url(std::string_view link) {
  if (!link_in_scope(link)) return fail("not a web, mail or phone link");
  // Started directly with the link as its one argument: no shell sees it, so
  // nothing in it is interpreted.
  return spawn_detached(Command{"xdg-open", {std::string(link)}, {}, {}});
}

Result<void> check_executable(const std::filesystem::path& path) {
  if (holds_nul(path)) return fail("the path holds a NUL character");
  if (::access(path.c_str(), X_OK) != 0) return fail(std::strerror(errno));
  return {};
}

Error exec_replace(const std::filesystem::path& exe) {
  if (holds_nul(exe)) return Error("the path holds a NUL character");
  std::fflush(nullptr);
  // Descriptors of this run (the web view's sockets, listening ports) must
  // not leak into the next one. Marked close-on-exec rather than closed, so
  // nothing is lost should the exec fail.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  std::string path = exe.string();
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  return Error(std::strerror(errno));
}

}  // namespace tv::platform
