// Uninstall and the models-folder size through tolvanger-invoke, with the
// stand-in wsl.exe in test mode and real folders and links.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/setup/scan.hpp"
#include "core/setup/uninstall.hpp"
#include "support/invoke_tool.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using nlohmann::json;
using testing::cleanup_call;
using testing::write_text;
using testing::WslMachine;
namespace fs = std::filesystem;

// Runs uninstall_tolvanger and get_models_size through the invoke tool against a WslMachine
// holding Ubuntu and Debian, then checks the JSON reply, the recorded wsl.exe calls and what is
// left on disk. The Uninstall fixture writes the configuration the command reads, naming the
// distribution and the models folder, and can store a scan result saying whether WSL preexisted;
// configure must run before each invocation. removal_calls strips the calls made while the
// configuration loads, so tests compare only the removal steps. The parameterized suites cover
// which distribution gets unregistered and how a models folder, reached directly or through a
// link, is sized and deleted.
const std::vector<std::string> kListQuiet = {"--list", "--quiet"};
// The exec call that deletes ~/.tolvanger inside distribution d, expected as the first removal
// call in every matrix case.
std::vector<std::string> folder_removal(const std::string& d) {
  return {"-d", d, "--exec", "bash", "-c", "rm -rf ~/.tolvanger"};
}

class Uninstall : public ::testing::Test {
 protected:
  // Both distributions get a user home so either can be configured; models and outputs are only
  // paths here, and only the tests that need them create them.
  Uninstall() {
    m.distributions({"Ubuntu", "Debian"});
    m.user_home("Ubuntu");
    m.user_home("Debian");
    models = m.root / "models";
    outputs = m.root / "outputs";
  }
  // Rewrites the whole configuration file on every call, so a test can reconfigure between
  // invocations; only the distribution and the models folder vary, and the ports and other fields
  // stay fixed.
  void configure(const std::string& distro, const fs::path& models_dir) {
    json c = {{"models_dir", models_dir.string()},
              {"outputs_dir", outputs.string()},
              {"wsl_distro", distro},
              {"orchestrator_port", 9470},
              {"llm_server_port", 9471},
              {"comfyui_port", 9472},
              {"first_run_complete", true},
              {"hf_token", nullptr}};
    write_text(m.config_file(), c.dump(2));
  }
  // Stores a scan that found WSL, with preexisted as its fourth field; the ASSERT inside this void
  // helper ends only the helper, not the calling test.
  void scanned(bool preexisted) {
    setup::ScanResult s;
    s.wsl = setup::WslScan{true, true, true, preexisted, "WSL2 installed \u2014 Ubuntu running"};
    ASSERT_TRUE(s.save());
  }
  // The calls after the configuration load (its list and sudoers clean-up).
  std::vector<std::vector<std::string>> removal_calls(const std::string& distro) const {
    // The expected head is the list call, only when Ubuntu is configured, then the sudoers
    // clean-up call. Clamping with min keeps both slices inside calls when fewer calls were
    // recorded, so a short log fails the expectation instead of reading past the end.
    auto calls = m.calls();
    std::vector<std::vector<std::string>> head;
    if (distro == "Ubuntu") head.push_back(kListQuiet);
    head.push_back(cleanup_call(distro));
    EXPECT_GE(calls.size(), head.size());
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + std::min(calls.size(), head.size())), head);
    return {calls.begin() + std::min(calls.size(), head.size()), calls.end()};
  }
  WslMachine m;
  fs::path models, outputs;
};

struct MatrixCase {
  std::string name;
  std::optional<bool> preexisted;  // none: no stored scan
  std::string distro;
  // Whether an --unregister call is expected after the folder removal.
  bool unregisters;
};

class UninstallMatrix : public Uninstall, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(UninstallMatrix, UnregistersOnlyWhatSetupInstalled) {
  const auto& c = GetParam();
  configure(c.distro, models);
  if (c.preexisted) scanned(*c.preexisted);
  auto r = testing::invoke_tool("uninstall_tolvanger", R"j({"deleteModels":false})j");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.reply, R"j({"wsl_cleaned":true,"config_cleaned":true,"models_deleted":false,"errors":[]})j");
  std::vector<std::vector<std::string>> expected = {folder_removal(c.distro)};
  // By the cases, this holds only when a stored scan says WSL did not preexist and Ubuntu is
  // configured; InstalledButDebianConfigured shows that such a scan still spares Debian.
  if (c.unregisters) expected.push_back({"--unregister", c.distro});
  EXPECT_EQ(removal_calls(c.distro), expected);
  // The pre-existing message must appear exactly when a stored scan says so; value_or(false) makes
  // the no-scan cases expect it absent.
  EXPECT_EQ(r.log.find("Ubuntu was pre-existing, removing only Tolvanger components") != std::string::npos,
            c.preexisted.value_or(false));
  // The application data goes in every case, whatever happens to WSL.
  EXPECT_FALSE(fs::exists(m.app_data()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UninstallMatrix,
                         ::testing::Values(MatrixCase{"NoScanUbuntu", std::nullopt, "Ubuntu", false},
                                           MatrixCase{"NoScanDebian", std::nullopt, "Debian", false},
                                           MatrixCase{"PreexistingUbuntu", true, "Ubuntu", false},
                                           MatrixCase{"PreexistingDebian", true, "Debian", false},
                                           MatrixCase{"InstalledUbuntu", false, "Ubuntu", true},
                                           MatrixCase{"InstalledButDebianConfigured", false, "Debian", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Uninstall, WslThatCannotStartAndAGoneDistributionAreReportedReadably) {
  configure("Gone", models);
  auto gone = testing::invoke_tool("uninstall_tolvanger", R"j({"deleteModels":true})j");
  ASSERT_EQ(gone.exit_code, 0) << gone.error;
  EXPECT_EQ(json::parse(gone.reply),
            json::parse(R"j({"wsl_cleaned":true,"config_cleaned":true,"models_deleted":false,"errors":)j"
                        R"j(["WSL cleanup partial: There is no distribution with the supplied name. )j"
                        R"j(Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND"]})j"));

  configure("Debian", models);
  // With wsl.exe unable to start, only wsl_cleaned turns false; the configuration is still
  // cleaned.
  m.without_wsl();
  auto missing = testing::invoke_tool("uninstall_tolvanger", R"j({"deleteModels":false})j");
  ASSERT_EQ(missing.exit_code, 0) << missing.error;
  EXPECT_EQ(json::parse(missing.reply),
            json::parse(R"j({"wsl_cleaned":false,"config_cleaned":true,"models_deleted":false,)j"
                        R"j("errors":["Failed to run WSL cleanup: No such file or directory (os error 2)"]})j"));
}

TEST_F(Uninstall, EveryStepRunsAfterAFailedOne) {
  configure("Ubuntu", m.home);  // a models folder that must never go
  scanned(false);
  // Unregister fails with exit code 1 and this text. The reply lists that failure and then the
  // models refusal, so the later steps still ran after the failed one.
  m.fake_call("unregister", 1, "Unregistering failed: the distribution is in use.");
  auto r = testing::invoke_tool("uninstall_tolvanger", R"j({"deleteModels":true})j");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(json::parse(r.reply),
            (json{{"wsl_cleaned", false},
                  {"config_cleaned", true},
                  {"models_deleted", false},
                  {"errors",
                   {"Failed to unregister Ubuntu: Unregistering failed: the distribution is in use.",
                    "Failed to delete models dir " + m.home.string() +
                        ": refusing to delete the home folder or a folder that holds it"}}}));
  EXPECT_TRUE(fs::is_directory(m.home));
  EXPECT_FALSE(fs::exists(m.app_data()));
}

TEST_F(Uninstall, RefusedModelsFoldersStay) {
  struct Case {
    fs::path models;
    std::string why;
  };
  fs::create_directories(outputs);
  // A models folder that is a link is judged by the folder it leads to.
  fs::create_directory_symlink(m.home, m.root / "linked-home");
  for (const auto& c : std::vector<Case>{
           {m.home, "refusing to delete the home folder or a folder that holds it"},
           {m.root / "linked-home", "refusing to delete the home folder or a folder that holds it"},
           {m.root, "refusing to delete the home folder or a folder that holds it"},
           {outputs, "refusing to delete a folder that holds the outputs folder"},
           {m.config_home, "refusing to delete a folder that holds the application data"},
       }) {
    // The configuration is written again on every round because the previous uninstall removed the
    // application data.
    configure("Debian", c.models);
    auto r = testing::invoke_tool("uninstall_tolvanger", R"j({"deleteModels":true})j");
    ASSERT_EQ(r.exit_code, 0) << r.error;
    EXPECT_EQ(json::parse(r.reply).at("errors"),
              json::array({"Failed to delete models dir " + c.models.string() + ": " + c.why}));
    EXPECT_TRUE(fs::is_directory(c.models)) << c.models;
  }
  EXPECT_TRUE(fs::is_directory(outputs));
  // A root is refused before anything looks at it.
  EXPECT_EQ(setup::models_dir_refusal("/", outputs, m.app_data(), m.home), "refusing to delete a filesystem root");
  EXPECT_EQ(setup::models_dir_refusal(models, outputs, m.app_data(), m.home), std::nullopt);
}

// The models folder, or a link to it (on a bigger disk, say), however the
// configuration writes it: what the size counts is what goes, the folder and
// any link to it, and the answer says so. Links inside it are neither
// followed nor counted, and go as links; nothing beside it is touched.
struct ModelsFolderCase {
  std::string name;
  bool linked;         // the configured path is a link to the folder
  std::string suffix;  // written after the configured path
};
class UninstallModels : public Uninstall, public ::testing::WithParamInterface<ModelsFolderCase> {};

TEST_P(UninstallModels, WhatIsCountedGoesAndLinksInsideAreNeitherFollowedNorCounted) {
  const auto& c = GetParam();
  // In the linked cases the real folder lives under big-disk and the configured models path is a
  // link to it.
  const fs::path folder = c.linked ? m.root / "big-disk" / "models" : models;
  const fs::path outside = m.root / "elsewhere";
  write_text(outside / "big.bin", std::string(100000, 'x'));
  write_text(folder / "chat" / "model.gguf", std::string(1000, 'm'));
  write_text(folder / "tolvanger.db", std::string(24, 'd'));
  write_text(folder.parent_path() / "neighbour.txt", "n");
  write_text(models.parent_path() / "beside.txt", "b");
  fs::create_directory_symlink(outside, folder / "linked");
  if (c.linked) fs::create_directory_symlink(folder, models);
  // The suffixes "/" and "/." must lead to the same folder as the bare path.
  configure("Debian", models.string() + c.suffix);

  auto size = testing::invoke_tool("get_models_size");
  ASSERT_EQ(size.exit_code, 0) << size.error;
  // Worked number: 1000 + 24 bytes from the two files, plus the inner link counted by its own
  // size, which for a POSIX symlink is the length of its target path; big.bin's 100000 bytes
  // behind the link are not counted.
  EXPECT_EQ(size.reply, std::to_string(1000 + 24 + outside.string().size()));

  auto r = testing::invoke_tool("uninstall_tolvanger", R"j({"deleteModels":true})j");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.reply, R"j({"wsl_cleaned":true,"config_cleaned":true,"models_deleted":true,"errors":[]})j");
  // symlink_status also catches a dangling link, which a plain exists check would report as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models)));
  EXPECT_FALSE(fs::exists(folder));
  // Only the folder goes: its parent, big-disk or the machine root, stays along with the files
  // beside it.
  EXPECT_TRUE(fs::is_directory(folder.parent_path()));
  EXPECT_EQ(fs::file_size(outside / "big.bin"), 100000u);
  EXPECT_TRUE(fs::exists(folder.parent_path() / "neighbour.txt"));
  EXPECT_TRUE(fs::exists(models.parent_path() / "beside.txt"));

  auto none = testing::invoke_tool("get_models_size");
  // Once the folder is deleted, the size is "0" instead of an error.
  EXPECT_EQ(none.reply, "0");
}

INSTANTIATE_TEST_SUITE_P(Folders, UninstallModels,
                         ::testing::Values(ModelsFolderCase{"TheFolderItself", false, ""},
                                           ModelsFolderCase{"TheFolderWithASlash", false, "/"},
                                           ModelsFolderCase{"ALinkToAFolderElsewhere", true, ""},
                                           ModelsFolderCase{"TheLinkWithASlash", true, "/"},
                                           ModelsFolderCase{"TheLinkWithASlashAndADot", true, "/."}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Uninstall, OutputsAndModelsInsideTheApplicationDataStay) {
  // Outputs and models both sit inside the application data, and deleteModels is false. Uninstall
  // removes the configuration, setup-state.json and scan-result.json but keeps these two folders.
  outputs = m.app_data() / "outputs";
  const fs::path inner_models = m.app_data() / "models";
  write_text(outputs / "image.png", "png");
  write_text(inner_models / "model.gguf", "gguf");
  write_text(m.app_data() / "setup-state.json", "{}");
  configure("Debian", inner_models);
  // This writes the scan-result.json that the last check expects to be gone.
  scanned(true);
  auto r = testing::invoke_tool("uninstall_tolvanger", R"j({"deleteModels":false})j");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.reply, R"j({"wsl_cleaned":true,"config_cleaned":true,"models_deleted":false,"errors":[]})j");
  EXPECT_TRUE(fs::exists(outputs / "image.png"));
  EXPECT_TRUE(fs::exists(inner_models / "model.gguf"));
  EXPECT_FALSE(fs::exists(m.config_file()));
  EXPECT_FALSE(fs::exists(m.app_data() / "setup-state.json"));
  EXPECT_FALSE(fs::exists(m.app_data() / "scan-result.json"));
}

}  // namespace
}  // namespace tv
