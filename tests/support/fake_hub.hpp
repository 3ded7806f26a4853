#pragma once
// The fake hub (tests/doubles/fake_hub.py) as a test's member: started on
// loopback at ephemeral ports in a temporary folder, told what to answer, and
// read back through its request log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/models/hub.hpp"
#include "core/util/http.hpp"
#include "support/spawn.hpp"
#include "support/wait_scale.hpp"

namespace tv::testing {

class FakeHub {
 public:
  explicit FakeHub(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TV_TESTS_DIR) + "/doubles/fake_hub.py",
                                     "--port-file",
                                     (dir_ / "ports.json").string(),
                                     "--log",
                                     log_path().string(),
                                     "--config",
                                     (dir_ / "config.json").string()};
    pid_ = spawn_program(std::move(argv), {.keep_errors = true});
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (!std::filesystem::exists(dir_ / "ports.json") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(dir_ / "ports.json");
    const auto ports = nlohmann::json::parse(in, nullptr, false);
    if (ports.is_object()) {
      port_ = ports["port"];
      second_port_ = ports["second_port"];
    }
    EXPECT_NE(port_, 0) << "the fake hub did not start";
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;
  ~FakeHub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] std::string site() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] models::HubEndpoints endpoints() const { return {site(), site() + "/api"}; }
  [[nodiscard]] int second_port() const { return second_port_; }

  // What the fake answers from now on (see fake_hub.py).
  void answer(const nlohmann::json& config) const {
    const auto tmp = dir_ / "config.json.tmp";
    std::ofstream(tmp) << config.dump();
    std::filesystem::rename(tmp, dir_ / "config.json");
  }

  [[nodiscard]] std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }
  // Every entry so far, in order.
  [[nodiscard]] std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
    return out;
  }
  // The request entries (not the transfer ends).
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (auto& e : log())
      if (e.contains("line")) out.push_back(e);
    return out;
  }
  // The transfer-end entry of `path`, waiting for it (the fake writes it
  // once it notices the client has gone).
  [[nodiscard]] nlohmann::json transfer_end(const std::string& path) const { return entry(path, "sent"); }
  // The entry of `path` that says the fake holds the rest of it back
  // ("hold_at"), waiting for it.
  [[nodiscard]] nlohmann::json held(const std::string& path) const { return entry(path, "held"); }

  [[nodiscard]] std::string sha256(const std::string& file) const {
    auto r = http::Client().fetch(
        {.url = site() + "/_sha256/" + file, .timeout = scaled(std::chrono::seconds(60)), .max_bytes = 1 << 20});
    return r ? r->body : std::string();
  }

 private:
  [[nodiscard]] nlohmann::json entry(const std::string& path, const std::string& key) const {
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& e : log())
        if (e.contains(key) && e["path"] == path) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  std::filesystem::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  int second_port_ = 0;
};

}  // namespace tv::testing
