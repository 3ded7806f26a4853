// What the image and video job tests share: a configuration whose ComfyUI
// port is the fake's, the command table, and readers for what the fake
// recorded and what a job emitted.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config/app_config.hpp"
#include "core/util/timeouts.hpp"
#include "desktop/commands/commands.hpp"
#include "support/loopback.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace tv::testing {

class ComfyJobTest : public ::testing::Test {
 public:
  ComfyJobTest(std::string command, std::string event) : command_(std::move(command)), event_(std::move(event)) {}

  // Call from SetUp once the machine holds its distribution.
  void configure() {
    config = AppConfig::default_config();
    config.comfyui_port = free_port();
    config.outputs_dir = m.root / "outputs";
    config.models_dir = m.root / "models";
    ASSERT_TRUE(config.save());
    use_limits({});
  }
  // The commands anew, in a harness of their own, their waits bounded by `limits`.
  void use_limits(const timeouts::Limits& limits) {
    h = std::make_unique<ShellHarness>();
    register_inference_commands(h->table, limits);
  }

  // Starts the fake ComfyUI on a scenario (a test may rewrite it between calls).
  void comfy(const shell::Json& scenario) {
    write_text(m.root / "scenario.json", scenario.dump());
    fake = std::make_unique<FakeServer>("fake_comfyui.py",
                                        std::vector<std::string>{"--scenario", (m.root / "scenario.json").string(),
                                                                 "--log", (m.root / "comfy.jsonl").string()},
                                        m.root);
    config.comfyui_port = fake->port();
    ASSERT_TRUE(config.save());
  }
  shell::Reply generate(const shell::Json& params) {
    h->host.received.clear();
    return h->call(command_, shell::Json{{"params", params}});
  }
  [[nodiscard]] std::vector<shell::Json> events() const {
    std::vector<shell::Json> out;
    for (const auto& r : h->host.received)
      if (r.kind == Received::event && r.name == event_) out.push_back(r.payload);
    return out;
  }
  [[nodiscard]] std::vector<shell::Json> requests() const { return json_lines(m.root / "comfy.jsonl"); }
  [[nodiscard]] std::vector<shell::Json> graphs() const {
    std::vector<shell::Json> out;
    for (const auto& r : requests())
      if (r["path"] == "/prompt") out.push_back(shell::Json::parse(r["body"].get<std::string>())["prompt"]);
    return out;
  }

  WslMachine m;
  AppConfig config;
  std::unique_ptr<ShellHarness> h;
  std::unique_ptr<FakeServer> fake;

 private:
  std::string command_;
  std::string event_;
};

}  // namespace tv::testing
