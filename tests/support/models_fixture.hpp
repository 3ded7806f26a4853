#pragma once
// Helpers for the model tests: a models folder in a private machine, the
// sqlite3 command-line tool as an independent reader of the database, and
// safetensors files written byte by byte.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/wsl_machine.hpp"

namespace tv::testing {

// Runs SQL through the sqlite3 tool; its standard output without the last line feed.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = platform::run(platform::Command{"sqlite3", {db.string(), sql}});
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The 8-byte little-endian length, then `header`, then `tail`.
inline std::string safetensors_bytes(std::uint64_t declared, const std::string& header, const std::string& tail = "") {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((declared >> (8 * i)) & 0xFF);
  return out + header + tail;
}
inline std::string safetensors_bytes(const std::string& header) { return safetensors_bytes(header.size(), header); }

// Runs `body` in a child process whose files may grow to 1 MiB at most (a
// write past it fails with "File too large") and that a watchdog ends after
// 30 s: a file operation that would write without end or wait for ever
// fails the test instead of filling the disk or holding up the suite.
// True when `body` returned true.
inline bool in_guarded_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid < 0) return false;
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::alarm(30);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status)
                                    << (WTERMSIG(status) == SIGALRM ? ": no answer within 30 s" : "");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ModelsFolder : public ::testing::Test {
 protected:
  ModelsFolder() : models(machine.root / "models") { std::filesystem::create_directories(models); }
  [[nodiscard]] std::filesystem::path db() const { return models / "tolvanger.db"; }
  // A finished setup's configuration with `dir` as its models folder, for
  // the commands run through tolvanger-invoke.
  void write_config(const std::filesystem::path& dir) {
    write_text(machine.config_file(), nlohmann::json{{"models_dir", dir.string()},
                                                     {"outputs_dir", (machine.root / "outputs").string()},
                                                     {"wsl_distro", "Ubuntu"},
                                                     {"orchestrator_port", 9470},
                                                     {"llm_server_port", 9471},
                                                     {"comfyui_port", 9472},
                                                     {"first_run_complete", true}}
                                          .dump());
  }

  WslMachine machine;
  std::filesystem::path models;
};

}  // namespace tv::testing
