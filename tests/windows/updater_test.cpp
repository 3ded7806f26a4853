// The updater end to end on Windows: a release served over HTTPS from
// 127.0.0.1 and signed at test time (tests/windows/release-server), checked
// for, downloaded, verified and installed over a running copy of the
// executable by the application's own dispatcher, as the page calls it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/shell/plugins/update_swap.hpp"
#include "desktop/shell/queue_loop.hpp"
#include "support/shell_harness.hpp"
#include "windows/windows_test.hpp"

namespace tv {
namespace {

using shell::Json;
using testing::read_text;
using testing::TempDir;

const std::filesystem::path kRelease = TV_RELEASE_SERVER_DIR;

// The page: what the application sends it.
class PageEnd : public shell::Page {
 public:
  std::vector<Json> received;

 protected:
  void deliver(shell::Frame, std::string text) override { received.push_back(Json::parse(text)); }
};

// The product's application around a running executable at `executable`,
// asking the release server's `manifest` for updates.
class RunningApplication {
 public:
  RunningApplication(const std::filesystem::path& executable, const std::string& manifest) {
    auto context = shell::build_app_context(shell::embedded_assets());
    context.version = "0.2.2";
    context.plugin_settings["updater"]["pubkey"] = read_text(kRelease / "key.setting");
    // 127.0.0.1 by name (see release-server).
    context.plugin_settings["updater"]["endpoints"] =
        Json::array({"https://localhost:" + read_text(kRelease / "port") + "/" + manifest});
    shell::UpdaterOptions options{.executable = executable, .ca_bundle = kRelease / "pki" / "ca.pem"};
    app_ = make_application(std::move(context), loop_, *page_, {}, std::move(options));
  }

  // The reply to one call from the page's window; a failed one, and a
  // failure of the test, when none came in time.
  Json call(std::uint64_t id, const std::string& command, const Json& args) {
    const std::string text = Json{{"id", id}, {"cmd", command}, {"args", args}}.dump();
    loop_.post([&] { app_->framework->receive(text, app_->context.window.label, page_); });
    const Json* reply = nullptr;
    const bool answered = loop_.run_until(
        [&] {
          for (const auto& r : page_->received)
            if (r.contains("id") && r["id"] == id) reply = &r;
          return reply != nullptr;
        },
        std::chrono::steady_clock::now() + testing::ShellHarness::deadline());
    if (!answered) {
      ADD_FAILURE() << command << " was not answered in time";
      return Json{{"ok", false}, {"error", "no answer"}};
    }
    return *reply;
  }

 private:
  shell::QueueLoop loop_;
  std::shared_ptr<PageEnd> page_ = std::make_shared<PageEnd>();
  std::unique_ptr<Application> app_;
};

TEST(WindowsUpdater, InstallsOnlyAVerifiedNewerReleaseAsideTheRunningCopy) {
  struct Case {
    const char* manifest;
    const char* refusal;  // nullptr: installs
    bool offered = true;  // false: the check answers null
  };
  const Case cases[] = {
      {"good.json", nullptr},
      {"signed.json", nullptr},
      {"bad.json", "signature is not valid"},
      {"downgrade.json", "it is signed as version 0.2.1, which is not newer than the running 0.2.2"},
      {"another.json", "it is signed as version 9.9.8, but the update manifest offers 9.9.9"},
      {"equal.json", nullptr, false},
      {"older.json", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    TempDir dir;
    const auto target = dir / "tolvanger.exe";
    std::filesystem::copy_file(testing::child_program(), target);
    const std::string old_bytes = read_text(target);
    testing::Running running(target);

    RunningApplication app(target, c.manifest);
    const Json update = app.call(1, "plugin:updater|check", Json::object());
    ASSERT_EQ(update.value("ok", false), true) << update;
    if (!c.offered) {
      EXPECT_TRUE(update["value"].is_null()) << update;
      EXPECT_EQ(read_text(target), old_bytes);
      continue;
    }
    EXPECT_EQ(update["value"]["version"], "9.9.9");
    const Json installed =
        app.call(2, "plugin:updater|download_and_install", {{"rid", update["value"]["rid"]}, {"onEvent", 7}});

    std::filesystem::path staged = target;
    staged += ".new";
    EXPECT_FALSE(std::filesystem::exists(staged));
    if (!c.refusal) {
      EXPECT_EQ(installed.value("ok", false), true) << installed;
      EXPECT_EQ(read_text(target), read_text(kRelease / "root" / "release.exe"));
      EXPECT_EQ(read_text(shell::updater::replaced_path(target)), old_bytes);
    } else {
      EXPECT_EQ(installed.value("ok", true), false) << installed;
      EXPECT_NE(installed.value("error", "").find(c.refusal), std::string::npos) << installed;
      EXPECT_EQ(read_text(target), old_bytes);
      EXPECT_FALSE(std::filesystem::exists(shell::updater::replaced_path(target)));
    }
  }
}

}  // namespace
}  // namespace tv
