// The configuration and folder commands through build/bin/tolvanger-invoke,
// the real dispatcher, with the stand-in wsl.exe in test mode.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/invoke_tool.hpp"
#include "support/wait_scale.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::WslMachine;
namespace fs = std::filesystem;

struct Invoked {
  int exit_code;
  std::string reply;  // standard output, the reply alone, without its line feed
  std::string error;  // standard error, without its line feed
  std::string log;    // standard error: log records, then the error text if any
};

Invoked invoke(const std::string& name, const std::string& args = "{}") {
  auto r = platform::run(platform::Command{std::string(TV_BIN_DIR) + "/tolvanger-invoke", {name, args}});
  EXPECT_TRUE(r);
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out.find('\n'), std::string::npos) << "standard output holds more than the reply: " << out;
  std::string err = r->err;
  if (!err.empty() && err.back() == '\n') err.pop_back();
  return {r->exit_code, out, err, r->err};
}

json config_arg(const std::string& distro, bool first_run, std::optional<std::string> token) {
  json c = {{"models_dir", "/srv/models"},    {"outputs_dir", "/srv/outputs"}, {"wsl_distro", distro},
            {"orchestrator_port", 9500},      {"llm_server_port", 9501},       {"comfyui_port", 9502},
            {"first_run_complete", first_run}};
  if (token) c["hf_token"] = *token;
  return json{{"config", c}};
}

class ConfigCommands : public ::testing::Test {
 protected:
  ConfigCommands() : m(fs::path("/tolvanger-test-data")) { m.distributions({"Ubuntu"}); }
  WslMachine m;
};

TEST_F(ConfigCommands, GetConfigOnAnEmptyFolderAnswersTheDefaults) {
  auto r = invoke("get_config");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(
      r.reply,
      R"({"models_dir":"/tolvanger-test-data/tolvanger/models","outputs_dir":"/tolvanger-test-data/tolvanger/outputs",)"
      R"("wsl_distro":"Ubuntu","orchestrator_port":9470,"llm_server_port":9471,"comfyui_port":9472,)"
      R"("first_run_complete":false,"hf_token":null})");
  EXPECT_FALSE(fs::exists(m.config_file()));
}

TEST_F(ConfigCommands, SaveThenGetRoundTrips) {
  auto arg = config_arg("Debian", false, "hf_abc");
  ASSERT_EQ(invoke("save_config", arg.dump()).exit_code, 0);
  auto r = invoke("get_config");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(json::parse(r.reply), arg["config"]);
  // The token is stored, but no log record shows it, even at the most verbose level.
  m.env.set("TOLVANGER_LOG", "trace");
  ASSERT_EQ(invoke("save_config", arg.dump()).log.find("hf_abc"), std::string::npos);
  auto traced = invoke("get_config");
  EXPECT_FALSE(traced.log.empty());
  EXPECT_EQ(traced.log.find("hf_abc"), std::string::npos);
}

TEST_F(ConfigCommands, CompleteSetupStoresTrueAndSaveStoresAsSent) {
  ASSERT_EQ(invoke("complete_setup", config_arg("Debian", false, std::nullopt).dump()).exit_code, 0);
  EXPECT_NE(read_text(m.config_file()).find("\"first_run_complete\": true,"), std::string::npos);
  ASSERT_EQ(invoke("save_config", config_arg("Debian", false, std::nullopt).dump()).exit_code, 0);
  EXPECT_NE(read_text(m.config_file()).find("\"first_run_complete\": false,"), std::string::npos);
}

TEST_F(ConfigCommands, SaveWithoutTokenRemovesTheStoredOne) {
  ASSERT_EQ(invoke("save_config", config_arg("Debian", true, "hf_old").dump()).exit_code, 0);
  ASSERT_EQ(invoke("save_config", config_arg("Debian", true, std::nullopt).dump()).exit_code, 0);
  EXPECT_TRUE(read_text(m.config_file()).ends_with("\"hf_token\": null\n}"));
}

TEST_F(ConfigCommands, ArgumentThatIsNoConfigurationWritesNothing) {
  ASSERT_EQ(invoke("save_config", config_arg("Debian", true, "keep").dump()).exit_code, 0);
  const auto before = read_text(m.config_file());
  for (const auto& [arg, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"({"config":"x"})", "invalid type: string \"x\", expected struct AppConfig"},
           {R"({"config":5})", "invalid type: integer `5`, expected struct AppConfig"},
           {R"({"config":{"models_dir":"/m"}})", "missing field `outputs_dir`"}}) {
    auto r = invoke("complete_setup", arg);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.error, "invalid args `config` for command `complete_setup`: " + reason);
  }
  EXPECT_EQ(read_text(m.config_file()), before);
}

TEST_F(ConfigCommands, GetConfigAnswersTheReadersErrorAndKeepsTheFile) {
  testing::write_text(m.config_file(), "\xEF\xBB\xBF{}");
  auto r = invoke("get_config");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error, "expected value at line 1 column 1");
  EXPECT_EQ(read_text(m.config_file()), "\xEF\xBB\xBF{}");
}

// Neither what wsl.exe prints nor what the file holds is taken in whole past
// the bound of whole reads, so the load's memory stays flat: a list of 150 MB
// counts as none, with the cause in the log, and a file of 300 MB is refused
// unread, with a text that says so.
TEST_F(ConfigCommands, GetConfigKeepsItsMemoryWhateverTheListOrTheFileHolds) {
  constexpr long kMaxPeakKib = 64 * 1024;
  {
    SCOPED_TRACE("a list of 150 MB");
    m.hook("list-quiet", "#!/bin/sh\nhead -c 150000000 /dev/zero | tr '\\0' U\n");
    const auto r = testing::invoke_measured(m.root, "get_config", "{}");
    ASSERT_EQ(r.exit_code, 0) << r.error;
    EXPECT_EQ(json::parse(r.reply)["wsl_distro"], "Ubuntu");
    EXPECT_NE(r.log.find("wsl.exe --list --quiet: wsl.exe printed more than 8 MiB, the most that is kept of a "
                         "program's output"),
              std::string::npos)
        << r.log;
    EXPECT_LT(r.peak_kib, kMaxPeakKib);
  }
  {
    SCOPED_TRACE("a file of 300 MB");
    fs::create_directories(m.app_data());
    { std::ofstream(m.config_file()) << "{}"; }
    fs::resize_file(m.config_file(), 300'000'000);
    const auto r = testing::invoke_measured(m.root, "get_config", "{}");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.error, m.config_file().string() + " is larger than 8 MiB, the most that is read of a file");
    EXPECT_LT(r.peak_kib, kMaxPeakKib);
    EXPECT_EQ(fs::file_size(m.config_file()), 300'000'000u);
  }
}

class OpenDirectory : public ConfigCommands {
 protected:
  OpenDirectory() {
    const char* path = std::getenv("PATH");
    m.env.set("PATH", std::string(TV_TESTS_DIR) + "/doubles/bin:" + path);
    m.env.set("TOLVANGER_EXPLORER_LOG", explorer_log.string());
  }
  std::vector<json> opened() {
    std::vector<json> out;
    std::istringstream in(read_text(explorer_log));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // True once Explorer has written `count` whole lines (it runs detached).
  bool eventually_opened(std::size_t count) {
    auto done = [&] {
      const std::string text = read_text(explorer_log);
      return text.ends_with("\n") && static_cast<std::size_t>(std::ranges::count(text, '\n')) >= count;
    };
    const auto end = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  }
  fs::path explorer_log = m.root / "explorer.jsonl";
};

// Only a folder (also through a link) reaches Explorer, which would run a
// file given to it; a file, or a link to one, answers as a missing folder.
// The refusals come first, so an Explorer one of them started would be in
// the log before those of the folders.
TEST_F(OpenDirectory, OnlyAnExistingFolderIsHandedToExplorer) {
  fs::create_directories(m.root / "my folder");
  testing::write_text(m.root / "a file.txt", "x");
  testing::write_text(m.root / "run.bat", "calc");
  fs::create_directory_symlink(m.root / "my folder", m.root / "folder link");
  fs::create_symlink(m.root / "run.bat", m.root / "file link");
  struct Case {
    fs::path path;
    bool opened;
  };
  std::vector<json> expected;
  for (const auto& c :
       {Case{m.root / "a file.txt", false}, Case{m.root / "run.bat", false}, Case{m.root / "file link", false},
        Case{m.root / "missing", false}, Case{"/nonexistent/tolvanger", false}, Case{"", false},
        Case{m.root / "my folder", true}, Case{m.root / "folder link", true}}) {
    SCOPED_TRACE(c.path);
    auto r = invoke("open_directory", json{{"path", c.path.string()}}.dump());
    if (!c.opened) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.error, "Directory does not exist yet");
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.error;
    EXPECT_EQ(r.reply, "null");
    expected.push_back(json::array({c.path.string()}));
    ASSERT_TRUE(eventually_opened(expected.size()));
    EXPECT_EQ(opened(), expected);
  }
}

// The part before the NUL exists; the path given does not.
TEST_F(OpenDirectory, PathWithANulIsNotCutShort) {
  fs::create_directories(m.root / "real");
  auto r =
      invoke("open_directory", json{{"path", (m.root / "real").string() + std::string("\0/../../etc", 11)}}.dump());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error, "Directory does not exist yet");
  EXPECT_FALSE(fs::exists(explorer_log));
}

TEST(CheckWslStatusCommand, AnswersThroughTheDispatcher) {
  WslMachine m;
  auto r = invoke("check_wsl_status");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.reply, R"({"installed":true,"version":"WSL version: 2.1.5.0","distros":[],"gpu_accessible":false})");
  EXPECT_EQ(m.calls().size(), 3u);
}

}  // namespace
}  // namespace tv
