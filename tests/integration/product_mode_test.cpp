// Product mode: tolvanger-invoke without TOLVANGER_WSL_ROOT and without
// build/bin on PATH finds the stand-in wsl.exe beside itself, which takes this
// host as the one distribution, named after /etc/os-release.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first word of NAME in /etc/os-release, as the stand-in takes it.
std::string host_distro_name() {
  auto out = platform::run({.program = "/bin/sh",
                            .args = {"-c", ". /etc/os-release 2>/dev/null; n=${NAME%% *}; printf %s \"${n:-Linux}\""}});
  return out ? out->out : "Linux";
}

class ProductMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading runs the sudoers clean-up as root on this very host: never
    // where a real drop-in of that name would be removed.
    if (fs::exists("/etc/sudoers.d/tolvanger-install")) GTEST_SKIP() << "/etc/sudoers.d/tolvanger-install exists here";
    std::string tmpl = (fs::temp_directory_path() / "tolvanger-product-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    env.set("TOLVANGER_WSL_ROOT", std::nullopt);
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      fs::create_directories(root / v);
      env.set(v, (root / v).string());
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  json invoke(const std::string& name) {
    auto r = platform::run({.program = std::string(TV_BIN_DIR) + "/tolvanger-invoke", .args = {name, "{}"}});
    EXPECT_TRUE(r) << r.error().full();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return json::parse(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
  }

  fs::path root;
  testing::ScopedEnv env;
};

TEST_F(ProductMode, TheHostIsTheDistribution) {
  ASSERT_EQ(platform::find_program("wsl.exe").value_or(""), fs::path(TV_BIN_DIR) / "wsl.exe");
  const std::string host = host_distro_name();

  auto config = invoke("get_config");
  EXPECT_EQ(config.value("wsl_distro", ""), host);
  const fs::path saved = root / "XDG_CONFIG_HOME" / "tolvanger" / "config.json";
  if (host == "Ubuntu") {
    EXPECT_FALSE(fs::exists(saved));  // the default needs no saving
  } else {
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(json::parse(testing::read_text(saved)).value("wsl_distro", ""), host);
  }

  auto status = invoke("check_wsl_status");
  EXPECT_EQ(status.value("installed", false), true) << status.dump();
  ASSERT_EQ(status["distros"].size(), 1u) << status.dump();
  EXPECT_EQ(status["distros"][0].value("name", ""), host);
  EXPECT_EQ(status["distros"][0].value("is_default", false), true);
}

}  // namespace
}  // namespace tv
