#pragma once
// Loopback doubles for tests: a free port nobody listens on, a wait for a
// condition, and a fake server (a Python script of tests/doubles/) that picks its own free port and
// is ended with its test.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.hpp"
#include "support/wait_scale.hpp"
#include "support/wsl_machine.hpp"

namespace tv::testing {

// A port that was free a moment ago (connections to it are refused).
inline std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Waits (without a deadline that a test depends on) until `pred` holds:
// 30 s at the suite's wait factor.
template <class P>
bool eventually(P pred) {
  const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Each line of a JSON-lines file (a fake's request log), in order; keys
// keep the order they were written in.
inline std::vector<nlohmann::ordered_json> json_lines(const fs::path& file) {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

class FakeServer {
 public:
  // Runs tests/doubles/<script> in `dir` with `args` and "--port-file";
  // returns once it listens.
  FakeServer(const std::string& script, std::vector<std::string> args, const fs::path& dir) {
    const fs::path port_file = dir / (script + ".port");
    fs::remove(port_file);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TV_TESTS_DIR) + "/doubles/" + script,
                                     "--port-file", port_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_program(std::move(argv), {.cwd = dir, .keep_errors = true});
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
    while (!fs::exists(port_file) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = static_cast<std::uint16_t>(std::stoi(read_text(port_file)));
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace tv::testing
