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
using testing::slurp;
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
    context.plugin_settings["updater"]["pubkey"] = slurp(kRelease / "key.setting");
    shell::UpdaterOptions options{
        .executable = executable,
        // 127.0.0.1 by name (see release-server).
        .endpoint = "https://localhost:" + slurp(kRelease / "port") + "/" + manifest,
        .ca_bundle = kRelease / "pki" / "ca.pem",
    };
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

TEST(WindowsUpdater, InstallsAVerifiedReleaseAsideTheRunningCopyAndRefusesABadSignature) {
  struct Case {
    const char* manifest;
    bool installs;
  };
  const Case cases[] = {{"good.json", true}, {"bad.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    TempDir dir;
    const auto target = dir / "tolvanger.exe";
    std::filesystem::copy_file(testing::child_program(), target);
    const std::string old_bytes = slurp(target);
    testing::Running running(target);

    RunningApplication app(target, c.manifest);
    const Json update = app.call(1, "plugin:updater|check", Json::object());
    ASSERT_EQ(update.value("ok", false), true) << update;
    EXPECT_EQ(update["value"]["version"], "9.9.9");
    const Json installed =
        app.call(2, "plugin:updater|download_and_install", {{"rid", update["value"]["rid"]}, {"onEvent", 7}});

    std::filesystem::path staged = target;
    staged += ".new";
    EXPECT_FALSE(std::filesystem::exists(staged));
    if (c.installs) {
      EXPECT_EQ(installed.value("ok", false), true) << installed;
      EXPECT_EQ(slurp(target), slurp(kRelease / "root" / "release.exe"));
      EXPECT_EQ(slurp(shell::updater::replaced_path(target)), old_bytes);
    } else {
      EXPECT_EQ(installed.value("ok", true), false) << installed;
      EXPECT_NE(installed.value("error", "").find("signature is not valid"), std::string::npos) << installed;
      EXPECT_EQ(slurp(target), old_bytes);
      EXPECT_FALSE(std::filesystem::exists(shell::updater::replaced_path(target)));
    }
  }
}

}  // namespace
}  // namespace tv
