#pragma once
// Runs one command through build/bin/tolvanger-invoke (the real dispatcher)
// in a child process, with extra environment variables.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/spawn.hpp"
#include "support/wsl_machine.hpp"

namespace tv::testing {

struct Invoked {
  int exit_code = -1;
  std::string reply;  // standard output, without its line feed
  std::string error;  // the last line of standard error (log records come before it)
  std::string log;    // standard error before that line
};

inline Invoked invoke_tool(const std::string& name, const std::string& args = "{}",
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r =
      platform::run(platform::Command{std::string(TV_BIN_DIR) + "/tolvanger-invoke", {name, args}, std::move(env)});
  EXPECT_TRUE(r);
  if (!r) return {};
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::string err = r->err;
  if (!err.empty() && err.back() == '\n') err.pop_back();
  auto nl = err.rfind('\n');
  if (nl == std::string::npos) return {r->exit_code, out, err, err};
  return {r->exit_code, out, err.substr(nl + 1), err.substr(0, nl)};
}

// Runs `argv[1:]` as a child of its own and writes the most memory that
// child held at once (its peak resident size in KiB, as the system counted
// it: no sampling, so a busy machine changes nothing) to the file argv[0].
// A small process of its own in between, because a program keeps the peak
// of the process it was started from: measured straight from the test, the
// test's own memory would count.
inline constexpr const char* kPeakOfChild = R"(import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
)";

// The same as invoke_tool, in the environment as it is, with `extra` after
// the command's arguments (--events FILE, --step-script FILE), and the tool's
// peak memory in `peak_kib`; `dir` holds its output.
struct Measured : Invoked {
  long peak_kib = -1;
};

inline Measured invoke_measured(const std::filesystem::path& dir, const std::string& name, const std::string& args,
                                const std::vector<std::string>& extra = {}) {
  const auto out_file = dir / "invoke.out", err_file = dir / "invoke.err", peak_file = dir / "invoke.peak";
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   "-c",
                                   kPeakOfChild,
                                   peak_file.string(),
                                   std::string(TV_BIN_DIR) + "/tolvanger-invoke",
                                   name,
                                   args};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const pid_t pid = spawn_program(std::move(argv), {.out = out, .err = err});
  ::close(out);
  ::close(err);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string reply = read_text(out_file);
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  std::string log = read_text(err_file);
  if (!log.empty() && log.back() == '\n') log.pop_back();
  const auto nl = log.rfind('\n');
  Measured m;
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.reply = std::move(reply);
  m.error = nl == std::string::npos ? log : log.substr(nl + 1);
  m.log = nl == std::string::npos ? log : log.substr(0, nl);
  const std::string peak = read_text(peak_file);
  m.peak_kib = peak.empty() ? -1 : std::stol(peak);
  return m;
}

}  // namespace tv::testing
