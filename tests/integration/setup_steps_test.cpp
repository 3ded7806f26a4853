// The Linux-side setup steps run for real: their scripts go through the
// stand-in wsl.exe into a test distribution whose bin/ holds the doubles of
// tests/doubles/linux (apt-get, dpkg, git, ...), root scripts in a private
// namespace over the distribution's own /etc, /var and /usr/local.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/app_config.hpp"
#include "core/setup/sources.hpp"
#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"
#include "core/util/resources.hpp"
#include "desktop/commands/commands.hpp"
#include "platform/process.hpp"
#include "support/setup_steps.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace tv::setup {
namespace {

namespace fs = std::filesystem;
using testing::step_of;
using testing::WslMachine;

// What a step or script run produced: its result plus every output line, each with its error flag.
struct StepRun {
  Result<void> result;
  std::vector<StepOutputLine> lines;

  // Text only. The error flag is dropped, so ordering checks ignore it.
  [[nodiscard]] std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.line);
    return out;
  }
  // Matches text and flag exactly. An error-flagged line is found only with is_error true.
  [[nodiscard]] bool has(const std::string& text, bool is_error = false) const {
    return std::ranges::find(lines, StepOutputLine{text, is_error}) != lines.end();
  }
  // Keeps the matching lines in their original order, e.g. the heartbeat lines.
  [[nodiscard]] std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.line.starts_with(prefix)) out.push_back(l.line);
    return out;
  }
};

class LinuxSteps : public ::testing::Test {
 protected:
  // Builds a distribution "Ubuntu" whose bin/ links to every file in tests/doubles/linux by name.
  // fs/usr-local serves as its /usr/local, and scenario/ holds the settings those programs read.
  void SetUp() override {
    box.distro("Ubuntu");
    dir = box.machine() / "distros" / "Ubuntu";
    fs::create_directories(dir / "bin");
    for (const auto& e : fs::directory_iterator(fs::path(TV_TESTS_DIR) / "doubles" / "linux"))
      fs::create_symlink(e.path(), dir / "bin" / e.path().filename());
    fs::create_directories(dir / "fs" / "usr-local");
    fs::create_directories(dir / "scenario");
  }

  // Overwrites the settings file each time, so a later call replaces earlier settings, and
  // scenario("") clears them.
  void scenario(const std::string& settings) const { WslMachine::write(dir / "scenario" / "settings", settings); }
  // Package names, one per line. The completion and "already installed" checks below read them.
  void installed(const std::string& names) const { WslMachine::write(dir / "scenario" / "installed", names); }
  [[nodiscard]] fs::path home() const { return dir / "home" / "alice"; }
  [[nodiscard]] fs::path usr_local() const { return dir / "fs" / "usr-local"; }

  // The doubles' calls in order, each "program arg arg...".
  [[nodiscard]] std::vector<std::string> shim_calls(const std::string& program = "") const {
    std::vector<std::string> out;
    std::ifstream in(dir / "scenario" / "calls.log");
    for (std::string line; std::getline(in, line);)
      if (program.empty() || line.starts_with(program + " ")) out.push_back(line);
    return out;
  }

  // Always targets the fixture's "Ubuntu" distribution.
  static StepRun run(const SetupStep& step) {
    return collect([&](StepOutputSender s) { return step.run("Ubuntu", std::move(s)); });
  }
  // Runs a ready-made script as the given user, skipping the step's own settings lookup.
  static StepRun run_script(const std::string& script, ScriptUser user) {
    return collect([&](StepOutputSender s) { return run_wsl_script("Ubuntu", script, s, user); });
  }

  // Lines are drained on a separate thread while f runs. The loop ends when recv gives nothing,
  // and join waits for that. The lines vector is read only after join, so the two threads never
  // touch it at once.
  template <class F>
  static StepRun collect(F&& f) {
    auto channel = make_step_output_channel();
    std::vector<StepOutputLine> lines;
    std::thread reader([&] {
      while (auto l = channel.receiver.recv()) lines.push_back(std::move(*l));
    });
    Result<void> r = f(std::move(channel.sender));
    reader.join();
    return StepRun{std::move(r), std::move(lines)};
  }

  WslMachine box;
  fs::path dir;
};

// ---------------------------------------------------------------- packages --

struct InstallPolls {
  // polls becomes APT_INSTALL_POLLS. minutes lists the elapsed figure expected on each heartbeat
  // line, in order.
  const char* name;
  int polls;
  std::vector<std::string> minutes;
};

class SystemPackagesPolls : public LinuxSteps, public ::testing::WithParamInterface<InstallPolls> {};

TEST_P(SystemPackagesPolls, ElapsedMinutesFollowThePolls) {
  // Example: 4 polls expect exactly four heartbeat lines, reading 0, 1, 1 and 2 minutes. 0 polls
  // expect none.
  scenario("APT_INSTALL_POLLS=" + std::to_string(GetParam().polls) + "\n");
  auto r = run(step_of(SetupStepId::system_packages));
  ASSERT_TRUE(r.result) << r.result.error().full();
  std::vector<std::string> expected;
  for (const auto& m : GetParam().minutes) expected.push_back("Still installing packages... (" + m + "m elapsed)");
  EXPECT_EQ(r.starting_with("Still installing packages"), expected);
  // The list update shows its heartbeat at least once, however quick it is.
  EXPECT_EQ(r.starting_with("Still downloading package lists...").size(), 1u);
  // The install line names the packages in this exact order.
  EXPECT_TRUE(r.has("Installing: python3 python3-pip python3-venv git cmake build-essential wget curl ffmpeg lsof"));
  EXPECT_EQ(r.texts().back(), "All packages installed successfully");
}

INSTANTIATE_TEST_SUITE_P(Table, SystemPackagesPolls,
                         ::testing::Values(InstallPolls{"short", 0, {}},
                                           InstallPolls{"four_polls", 4, {"0", "1", "1", "2"}}),
                         [](const auto& info) { return info.param.name; });

// A leftover sudoers drop-in in the distribution's /etc must be gone after the run. The host's own
// path is checked too, so the removal must stay inside the distribution.
TEST_F(LinuxSteps, SystemPackagesRunsAsRootAndClearsLeftovers) {
  const auto dropin = dir / "fs" / "upper" / "etc" / "sudoers.d" / "tolvanger-install";
  WslMachine::write(dropin, "alice ALL=(ALL) NOPASSWD:ALL\n");
  auto r = run(step_of(SetupStepId::system_packages));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_FALSE(fs::exists(dropin));
  EXPECT_FALSE(fs::exists("/etc/sudoers.d/tolvanger-install"));
  EXPECT_TRUE(r.has("Package manager locks cleared"));
  const auto calls = box.wsl_calls();
  ASSERT_FALSE(calls.empty());
  // Only the last wsl.exe call is checked: the root bash run of the package script.
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"-d", "Ubuntu", "-u", "root", "--exec", "bash"}));
  // dpkg is called once, to finish any half-configured packages.
  EXPECT_EQ(shim_calls("dpkg"), (std::vector<std::string>{"dpkg --configure -a"}));
}

TEST_F(LinuxSteps, SystemPackagesFailedUpdateOnlyWarns) {
  // A failed list update is reported as an error line, but the step goes on. apt-get runs twice
  // (update, then install), and verification still passes.
  scenario("APT_UPDATE_EXIT=100\n");
  auto r = run(step_of(SetupStepId::system_packages));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_TRUE(r.has("WARNING: apt-get update exited with code 100", true));
  EXPECT_TRUE(r.has("Package lists updated"));
  EXPECT_EQ(shim_calls("apt-get").size(), 2u);
  EXPECT_TRUE(step_of(SetupStepId::system_packages).verify("Ubuntu").value());
}

TEST_F(LinuxSteps, SystemPackagesFailedInstallFailsTheStep) {
  scenario("APT_INSTALL_EXIT=100\n");
  auto r = run(step_of(SetupStepId::system_packages));
  ASSERT_FALSE(r.result);
  // The step's error carries the script's own exit code 1, not apt's 100. The 100 appears only in
  // the error line, and verification never starts.
  EXPECT_EQ(r.result.error().message(), "Command exited with code 1");
  EXPECT_TRUE(r.has("ERROR: apt-get install failed with code 100", true));
  EXPECT_FALSE(r.has("Verifying installations..."));
}

TEST_F(LinuxSteps, SystemPackagesCompletionNamesFivePackages) {
  // The five names present make is_complete true. The second list lacks ffmpeg, and wget and lsof
  // do not make up for it.
  installed("python3\ncmake\nbuild-essential\ngit\nffmpeg\n");
  EXPECT_TRUE(step_of(SetupStepId::system_packages).is_complete("Ubuntu").value());
  installed("python3\ncmake\nbuild-essential\ngit\nwget\nlsof\n");
  EXPECT_FALSE(step_of(SetupStepId::system_packages).is_complete("Ubuntu").value());
}

TEST_F(LinuxSteps, SystemPackagesMissingPackageFailsVerification) {
  // The install exits successfully while ffmpeg stays missing. The run still reports success, and
  // only verify catches it.
  scenario("APT_NOT_INSTALLED=ffmpeg\n");
  auto r = run(step_of(SetupStepId::system_packages));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_TRUE(r.has("All packages installed successfully"));
  EXPECT_FALSE(step_of(SetupStepId::system_packages).verify("Ubuntu").value());
}

// --------------------------------------------------------------- GPU, CUDA --

TEST_F(LinuxSteps, GpuCheckFailureHasTheFixedTextAfterTheToolsLines) {
  // nvidia-smi exits 9. The error is a fixed text ending with the configured CUDA-on-WSL page, and
  // the tool's own failure text still reaches the output as a plain line.
  scenario("NVIDIA_SMI_EXIT=9\n");
  auto r = run(step_of(SetupStepId::gpu_verification));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(),
            "NVIDIA GPU not accessible in WSL2. Ensure you have the latest NVIDIA drivers installed on Windows. "
            "Visit: " +
                default_sources().cuda_wsl_page);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.front(), (StepOutputLine{"Checking GPU access in WSL2...", false}));
  EXPECT_TRUE(r.has("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."));
  EXPECT_FALSE(step_of(SetupStepId::gpu_verification).is_complete("Ubuntu").value());
}

TEST_F(LinuxSteps, CudaAlreadyInstalledDownloadsNothing) {
  // With cuda-toolkit listed, the step prints one line and calls neither wget nor apt-get.
  installed("cuda-toolkit\n");
  EXPECT_TRUE(step_of(SetupStepId::cuda_toolkit).is_complete("Ubuntu").value());
  auto r = run(step_of(SetupStepId::cuda_toolkit));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"CUDA toolkit already installed"}));
  EXPECT_TRUE(shim_calls("wget").empty());
  EXPECT_TRUE(shim_calls("apt-get").empty());
}

TEST_F(LinuxSteps, CudaInstallDownloadsFromTheSettingInOrder) {
  // Only the repository changes. The script is built from these settings directly rather than from
  // the environment.
  SourceSettings s = default_sources();
  s.cuda_repository = "https://mirror.example.test/nvidia";
  auto script = cuda_toolkit_script(s);
  ASSERT_TRUE(script);
  // One poll gives exactly one heartbeat line, "(0m elapsed)".
  scenario("APT_INSTALL_POLLS=1\n");
  auto r = run_script(*script, ScriptUser::root);
  ASSERT_TRUE(r.result) << r.result.error().full();

  std::vector<std::string> order;
  std::string keyring;
  for (const auto& c : shim_calls()) {
    // sleep calls are skipped, so the order list holds only package, download and removal
    // commands.
    if (c.starts_with("sleep")) continue;
    // Keeps the program and its first argument. For example, "apt-get install -y ..." becomes
    // "apt-get install". A line with no second space is kept whole, because find returns npos.
    order.push_back(c.substr(0, c.find(' ', c.find(' ') + 1)));
    // 8 is the length of "dpkg -i ", so keyring is the installed file's path.
    if (c.starts_with("dpkg -i ")) keyring = c.substr(8);
  }
  // The downloaded keyring is removed right after its install, before the
  // lists are updated; the exit trap's removal finds nothing left.
  EXPECT_EQ(order, (std::vector<std::string>{"dpkg -l", "wget -q", "dpkg -i", "rm --", "apt-get update",
                                             "apt-get install", "rm -f"}));
  // Two removals: the explicit rm, then the exit trap's forced rm on the same path.
  EXPECT_EQ(shim_calls("rm"), (std::vector<std::string>{"rm -- " + keyring, "rm -f -- " + keyring}));
  const auto wget = shim_calls("wget");
  ASSERT_EQ(wget.size(), 1u);
  // The download address is the repository followed by the fixed keyring path.
  EXPECT_TRUE(wget[0].ends_with(
      " -- https://mirror.example.test/nvidia/compute/cuda/repos/wsl-ubuntu/x86_64/cuda-keyring_1.1-1_all.deb"))
      << wget[0];
  ASSERT_FALSE(keyring.empty());
  EXPECT_FALSE(fs::exists(keyring));  // removed after the install
  EXPECT_EQ(r.starting_with("Still installing CUDA toolkit"),
            (std::vector<std::string>{"Still installing CUDA toolkit... (0m elapsed)"}));
  EXPECT_EQ(r.texts().back(), "CUDA toolkit installed successfully");
  // The host's /usr/local stays untouched. nvcc appears only in the distribution's usr-local.
  EXPECT_FALSE(fs::exists("/usr/local/cuda-12.8"));
  EXPECT_TRUE(fs::exists(usr_local() / "cuda-12.8" / "bin" / "nvcc"));
  EXPECT_TRUE(step_of(SetupStepId::cuda_toolkit).verify("Ubuntu").value());
}

TEST_F(LinuxSteps, CudaStepUsesTheDefaultRepositoryAndFailsOnAFailedInstall) {
  // run() reads settings from the environment, and none are set, so wget uses the default
  // repository.
  scenario("APT_INSTALL_EXIT=100\n");
  auto r = run(step_of(SetupStepId::cuda_toolkit));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "Command exited with code 1");
  EXPECT_TRUE(r.has("ERROR: CUDA toolkit install failed", true));
  const auto wget = shim_calls("wget");
  ASSERT_EQ(wget.size(), 1u);
  EXPECT_TRUE(wget[0].ends_with(" -- " + default_sources().cuda_repository +
                                "/compute/cuda/repos/wsl-ubuntu/x86_64/cuda-keyring_1.1-1_all.deb"));
}

TEST_F(LinuxSteps, CudaPackageWithoutNvccFailsVerification) {
  // The package installs without nvcc. The run succeeds, and verification fails.
  scenario("CUDA_NVCC=no\n");
  auto r = run(step_of(SetupStepId::cuda_toolkit));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_FALSE(step_of(SetupStepId::cuda_toolkit).verify("Ubuntu").value());
}

// ------------------------------------------------------------ llama, ComfyUI --

struct CudaFolders {
  const char* name;
  // Each entry gets an empty bin/nvcc file, which is enough for the lookup.
  std::vector<std::string> toolkits;  // folders under /usr/local with bin/nvcc
  std::string chosen;                 // empty: none found
};

class LlamaCudaLookup : public LinuxSteps, public ::testing::WithParamInterface<CudaFolders> {};

// The table shows the order: cuda-12.4 wins over a plain cuda folder when both exist. With
// neither, the step's only output is one error line.
TEST_P(LlamaCudaLookup, TakesTheVersionedToolkitFirst) {
  for (const auto& t : GetParam().toolkits) WslMachine::write(usr_local() / t / "bin" / "nvcc", "");
  auto r = run(step_of(SetupStepId::llama_cpp));
  if (GetParam().chosen.empty()) {
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"ERROR: CUDA toolkit not found in /usr/local/cuda-*"}));
    return;
  }
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_TRUE(r.has("Using CUDA at " + GetParam().chosen));
  EXPECT_TRUE(r.has("Build complete!"));
  const auto cmake = shim_calls("cmake");
  // cmake runs twice. Only the first call, the configure run, names the chosen nvcc.
  ASSERT_EQ(cmake.size(), 2u);
  EXPECT_EQ(cmake[0], "cmake -B build -DGGML_CUDA=ON -DCMAKE_CUDA_COMPILER=" + GetParam().chosen + "/bin/nvcc");
  EXPECT_TRUE(step_of(SetupStepId::llama_cpp).verify("Ubuntu").value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LlamaCudaLookup,
    ::testing::Values(CudaFolders{"versioned_and_plain", {"cuda-12.4", "cuda"}, "/usr/local/cuda-12.4"},
                      CudaFolders{"plain_only", {"cuda"}, "/usr/local/cuda"}, CudaFolders{"none", {}, ""}),
    [](const auto& info) { return info.param.name; });

// A folder with a README but no .git counts as an incomplete clone: it is removed and cloned
// again. GIT_COMMITS lists the commits the git in bin/ will accept.
TEST_F(LinuxSteps, LlamaIncompleteCloneIsClonedAgainAndAPinnedCommitChecked) {
  WslMachine::write(usr_local() / "cuda" / "bin" / "nvcc", "");
  WslMachine::write(home() / ".tolvanger" / "llama.cpp" / "README.md", "half a clone\n");
  SourceSettings s = default_sources();
  // 40 hex characters, the length of a full commit id.
  s.llama_cpp_ref = std::string(40, 'a');
  scenario("GIT_COMMITS=" + s.llama_cpp_ref + "\n");
  auto r = run_script(*llama_cpp_script(s), ScriptUser::default_user);
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_TRUE(r.has("llama.cpp clone incomplete, re-cloning..."));
  EXPECT_FALSE(fs::exists(home() / ".tolvanger" / "llama.cpp" / "README.md"));
  EXPECT_EQ(WslMachine::read(home() / ".tolvanger" / "llama.cpp" / ".git" / "HEAD"), s.llama_cpp_ref + "\n");

  // A commit the repository does not have leaves no clone behind.
  fs::remove_all(home() / ".tolvanger" / "llama.cpp");
  // Clearing GIT_COMMITS makes the same ref unknown, so the script fails and removes its fresh
  // clone.
  scenario("");
  r = run_script(*llama_cpp_script(s), ScriptUser::default_user);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.has("ERROR: " + s.llama_cpp_repository + " has no commit " + s.llama_cpp_ref, true));
  EXPECT_FALSE(fs::exists(home() / ".tolvanger" / "llama.cpp"));
}

class CloneFailure : public LinuxSteps, public ::testing::WithParamInterface<const char*> {};

// Whatever the ref (empty, a full commit id, or a tag-like name), a failed clone ends the step
// with git's status 128 and no source-verified line. Test names are ref_0 to ref_2.
TEST_P(CloneFailure, EndsTheScriptWithGitsOwnStatus) {
  WslMachine::write(usr_local() / "cuda" / "bin" / "nvcc", "");
  box.set(std::string(kLlamaCppRefVar), std::string(GetParam()));
  scenario("GIT_FAIL=llama.cpp\n");
  auto r = run(step_of(SetupStepId::llama_cpp));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "Command exited with code 128");
  EXPECT_FALSE(r.has("llama.cpp source verified"));
}

INSTANTIATE_TEST_SUITE_P(Refs, CloneFailure, ::testing::Values("", "0123456789abcdef0123456789abcdef01234567", "v1.2"),
                         [](const auto& info) { return std::string("ref_") + std::to_string(info.index); });

// -------------------------------------------------- settings from outside --

TEST_F(LinuxSteps, StepsFetchFromTheAddressesInTheEnvironment) {
  // Every address setting is set at once. Each step must read its own variable from the
  // environment the box passes in.
  const std::string commit(40, 'b');
  box.set(std::string(kCudaRepositoryVar), "https://mirror.example.test/nvidia");
  box.set(std::string(kCudaWslPageVar), "https://docs.example.test/cuda-wsl");
  box.set(std::string(kLlamaCppRepositoryVar), "https://git.example.test/llama.cpp");
  box.set(std::string(kLlamaCppRefVar), commit);
  box.set(std::string(kPytorchIndexVar), "https://wheels.example.test/torch");

  // scenario() overwrites, so the GPU failure and the commit list go into one file for the whole
  // test.
  scenario("NVIDIA_SMI_EXIT=9\nGIT_COMMITS=" + commit + "\n");
  auto r = run(step_of(SetupStepId::gpu_verification));
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().message().ends_with("Visit: https://docs.example.test/cuda-wsl"))
      << r.result.error().message();

  r = run(step_of(SetupStepId::cuda_toolkit));
  ASSERT_TRUE(r.result) << r.result.error().full();
  // The log spans all runs in this test. The GPU step calls no wget, so exactly one call means the
  // CUDA step made one.
  EXPECT_EQ(shim_calls("wget").size(), 1u);
  EXPECT_TRUE(shim_calls("wget").at(0).ends_with(
      " -- https://mirror.example.test/nvidia/compute/cuda/repos/wsl-ubuntu/x86_64/cuda-keyring_1.1-1_all.deb"));

  r = run(step_of(SetupStepId::llama_cpp));
  ASSERT_TRUE(r.result) << r.result.error().full();
  // "--" comes before the repository address, and the target is the user's ~/.tolvanger/llama.cpp.
  EXPECT_EQ(shim_calls("git").at(0),
            "git clone -- https://git.example.test/llama.cpp " + (home() / ".tolvanger" / "llama.cpp").string());
  // The pinned commit is checked out and confirmed after the clone.
  EXPECT_EQ(WslMachine::read(home() / ".tolvanger" / "llama.cpp" / ".git" / "HEAD"), commit + "\n");

  // Clears the GPU failure so the ComfyUI step sees a working nvidia-smi.
  scenario("");
  r = run(step_of(SetupStepId::comfy_ui));
  ASSERT_TRUE(r.result) << r.result.error().full();
  // The torch install must come from the configured index plus "/whl/cu124", exactly once.
  EXPECT_EQ(
      std::ranges::count_if(
          shim_calls("pip"),
          [](const std::string& c) {
            return c.ends_with(" torch torchvision torchaudio --index-url https://wheels.example.test/torch/whl/cu124");
          }),
      1);
}

struct BadSetting {
  const char* name;
  const SetupStep* step;
  std::string_view variable;
  std::string value;
};

// step_of returns references. The table below stores their addresses, so these objects must
// outlive the test run.
const SetupStep& kGpuStep = step_of(SetupStepId::gpu_verification);
const SetupStep& kCudaStep = step_of(SetupStepId::cuda_toolkit);
const SetupStep& kLlamaStep = step_of(SetupStepId::llama_cpp);
const SetupStep& kComfyStep = step_of(SetupStepId::comfy_ui);

class StepWithBadSetting : public LinuxSteps, public ::testing::WithParamInterface<BadSetting> {};

// A rejected setting must stop the step before any output line or wsl.exe call.
TEST_P(StepWithBadSetting, FailsNamingTheVariableBeforeRunningAnything) {
  box.set(std::string(GetParam().variable), GetParam().value);
  auto r = run(*GetParam().step);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().message().starts_with("Invalid " + std::string(GetParam().variable) + " \""))
      << r.result.error().message();
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(box.wsl_calls().empty());
}

// Rejected forms, in order: an http page, a repository ending in a slash, a ref starting with a
// dash, a file: repository, an empty index, and a ref containing a space.
INSTANTIATE_TEST_SUITE_P(
    Table, StepWithBadSetting,
    ::testing::Values(BadSetting{"gpu_page_http", &kGpuStep, kCudaWslPageVar, "http://docs.example.test/wsl"},
                      BadSetting{"cuda_repo_slash", &kCudaStep, kCudaRepositoryVar, "https://mirror.example.test/"},
                      BadSetting{"llama_ref_option", &kLlamaStep, kLlamaCppRefVar, "--upload-pack=touch /tmp/x"},
                      BadSetting{"llama_repo_file", &kLlamaStep, kLlamaCppRepositoryVar, "file:///srv/llama"},
                      BadSetting{"comfy_index_empty", &kComfyStep, kPytorchIndexVar, ""},
                      BadSetting{"comfy_vhs_ref_blank", &kComfyStep, kVideoHelperSuiteRefVar, "a b"}),
    [](const auto& info) { return info.param.name; });

struct Capability {
  const char* name;
  // Written as-is into the settings file, so shell quoting such as $'...' is read by whatever
  // sources it.
  std::string settings;  // nvidia-smi's answer
  std::string line;      // the line naming the choice
  std::string index;     // the wheel index's last part
};

class ComfyCapability : public LinuxSteps, public ::testing::WithParamInterface<Capability> {};

// Exactly one pip call installs torch, and it uses the default index with the chosen suffix.
TEST_P(ComfyCapability, ChoosesTheWheelIndex) {
  scenario(GetParam().settings);
  auto r = run(step_of(SetupStepId::comfy_ui));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_TRUE(r.has(GetParam().line)) << ::testing::PrintToString(r.texts());
  std::vector<std::string> torch;
  for (const auto& c : shim_calls("pip"))
    if (c.find(" torch ") != std::string::npos) torch.push_back(c);
  EXPECT_EQ(torch, (std::vector<std::string>{"pip install torch torchvision torchaudio --index-url " +
                                             default_sources().pytorch_index + "/whl/" + GetParam().index}));
  EXPECT_EQ(r.texts().back(), "ComfyUI installation complete!");
}

// Expected for every capability answer the step cannot read.
const std::string kDefaulting = "Could not detect GPU compute capability, defaulting to cu124";

// Worked cases: 12.0 gives sm_120 and cu128. 10.0 and 8.9 give cu124. " 8.6 " then "12.0" gives
// sm_86, so the first GPU, trimmed, decides. Empty, [N/A], driver error text (with or without exit
// 9), and a value holding $(...) all fall back to cu124.
INSTANTIATE_TEST_SUITE_P(
    Table, ComfyCapability,
    ::testing::Values(
        Capability{"blackwell", "NVIDIA_SMI_CC=12.0\n", "Blackwell GPU detected (sm_120) — using PyTorch cu128",
                   "cu128"},
        Capability{"hopper", "NVIDIA_SMI_CC=10.0\n", "Hopper+ GPU detected — using PyTorch cu124", "cu124"},
        Capability{"ada", "NVIDIA_SMI_CC=8.9\n", "GPU sm_89 — using PyTorch cu124", "cu124"},
        Capability{"two_gpus_first_wins", "NVIDIA_SMI_CC=$' 8.6 \\n12.0'\n", "GPU sm_86 — using PyTorch cu124",
                   "cu124"},
        Capability{"empty", "NVIDIA_SMI_CC=''\n", kDefaulting, "cu124"},
        Capability{"not_available", "NVIDIA_SMI_CC='[N/A]'\n", kDefaulting, "cu124"},
        Capability{"driver_failure",
                   "NVIDIA_SMI_CC=\"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\"\n"
                   "NVIDIA_SMI_CC_EXIT=9\n",
                   kDefaulting, "cu124"},
        Capability{"driver_text_exit_0", "NVIDIA_SMI_CC='Unable to determine the device handle'\n", kDefaulting,
                   "cu124"},
        Capability{"arithmetic_injection", "NVIDIA_SMI_CC='a[$(echo injected >&2)].0'\n", kDefaulting, "cu124"}),
    [](const auto& info) { return info.param.name; });

// The default run installs the frame-interpolation node and leaves its .installed marker.
TEST_F(LinuxSteps, ComfyVideoNodesAreOptional) {
  const auto fi = home() / ".tolvanger" / "ComfyUI" / "custom_nodes" / "ComfyUI-Frame-Interpolation";
  auto r = run(step_of(SetupStepId::comfy_ui));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_TRUE(fs::exists(fi / ".installed"));
  EXPECT_TRUE(r.has("RIFE custom node installed successfully"));

  // Starting from no ComfyUI folder makes the second run install the optional nodes again.
  fs::remove_all(home() / ".tolvanger" / "ComfyUI");
  // Both optional parts fail. The step still succeeds with a warning, leaves no marker, and leaves
  // no VideoHelperSuite folder.
  scenario("PIP_FAIL=ComfyUI-Frame-Interpolation/requirements.txt\nGIT_FAIL=VideoHelperSuite\n");
  r = run(step_of(SetupStepId::comfy_ui));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_FALSE(fs::exists(fi / ".installed"));
  EXPECT_FALSE(fs::exists(fi.parent_path() / "ComfyUI-VideoHelperSuite"));
  EXPECT_TRUE(r.has("WARNING: RIFE dependencies failed — will retry on first video generation"));
  EXPECT_TRUE(step_of(SetupStepId::comfy_ui).verify("Ubuntu").value());
  // Torch without CUDA fails verify, while is_complete still reports true.
  scenario("TORCH_CUDA=no\n");
  EXPECT_FALSE(step_of(SetupStepId::comfy_ui).verify("Ubuntu").value());
  EXPECT_TRUE(step_of(SetupStepId::comfy_ui).is_complete("Ubuntu").value());
}

// ------------------------------------------------- orchestrator, WSL config --

TEST_F(LinuxSteps, OrchestratorCopiesTheServiceFromAnAwkwardPath) {
  // The folder name holds a quote, $(...), backticks and spaces. The service copy must pass
  // through this path without any of it being expanded.
  const auto config_home = box.root / "o'brien $(id) `uname` x" / "config";
  box.set("XDG_CONFIG_HOME", config_home.string());
  auto r = run(step_of(SetupStepId::orchestrator));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_EQ(WslMachine::read(home() / ".tolvanger" / "orchestrator" / "orchestrator.py"),
            std::string(resources::get("orchestrator.py")));
  // The temporary copy staged in the config folder is gone after a successful run.
  EXPECT_FALSE(fs::exists(config_home / "tolvanger" / "orchestrator.py.tmp"));
  EXPECT_TRUE(fs::is_directory(home() / ".tolvanger" / "logs"));
  const auto t = r.texts();
  // At least four lines: the first two and the last two are checked exactly.
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 2),
            (std::vector<std::string>{"Creating orchestrator directory...", "Directories created"}));
  EXPECT_EQ(std::vector<std::string>(t.end() - 2, t.end()),
            (std::vector<std::string>{"All dependencies OK", "Orchestrator environment ready!"}));
  EXPECT_TRUE(step_of(SetupStepId::orchestrator).verify("Ubuntu").value());
  // Every wsl.exe call runs as the default user; none names root.
  for (const auto& call : box.wsl_calls()) EXPECT_EQ(std::ranges::count(call, "root"), 0);
}

// The application-data folder holds the token and scripts that get run: the
// step that makes it first makes it private, as every other writer does.
TEST_F(LinuxSteps, OrchestratorMakesTheApplicationDataFolderPrivate) {
  ASSERT_FALSE(fs::exists(box.app_data()));
  // With umask 022 a plain mkdir would give 0755. The old mask is restored before any ASSERT, so
  // an early return cannot leave it changed for later tests.
  const mode_t old_mask = ::umask(022);
  auto r = run(step_of(SetupStepId::orchestrator));
  ::umask(old_mask);
  ASSERT_TRUE(r.result) << r.result.error().full();
  // Masking with perms::all drops setuid, setgid and sticky bits before comparing with 0700.
  EXPECT_EQ(fs::status(box.app_data()).permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(LinuxSteps, OrchestratorFailedCopyKeepsTheTemporaryFile) {
  // A link into a folder that does not exist: cp cannot write through it.
  fs::create_directories(home() / ".tolvanger" / "orchestrator");
  // The link points into a folder that does not exist, so cp fails. The temporary file stays in
  // the app-data folder, and the venv step is never reached.
  fs::create_symlink("/nonexistent-tolvanger-test/x", home() / ".tolvanger" / "orchestrator" / "orchestrator.py");
  auto r = run(step_of(SetupStepId::orchestrator));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "Command exited with code 1");
  EXPECT_EQ(WslMachine::read(box.app_data() / "orchestrator.py.tmp"), std::string(resources::get("orchestrator.py")));
  EXPECT_FALSE(r.has("Creating Python virtual environment..."));
}

TEST_F(LinuxSteps, OrchestratorUnwritableTempFileFails) {
  // A file where the config folder should be makes writing the temporary copy fail on the host
  // side, with its own error prefix.
  std::filesystem::remove_all(box.config_home);
  WslMachine::write(box.config_home, "a file where the folder should be");
  auto r = run(step_of(SetupStepId::orchestrator));
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().message().starts_with("Failed to write temp orchestrator.py: "))
      << r.result.error().message();
}

struct ModelsFolder {
  const char* name;
  std::string folder;   // below the sandbox root
  const char* fixture;  // the expected YAML
};

class WslConfigFiles : public LinuxSteps, public ::testing::WithParamInterface<ModelsFolder> {};

TEST_P(WslConfigFiles, WritesTheFixtures) {
  // The odd folder name holds $, backticks, a colon, a space and a quote. The YAML must still give
  // it back unchanged.
  const auto models = box.root / GetParam().folder;
  AppConfig cfg = AppConfig::default_config();
  cfg.models_dir = models;
  ASSERT_TRUE(cfg.save());
  // The ComfyUI folder must exist, or the step skips writing the model-path YAML.
  fs::create_directories(home() / ".tolvanger" / "ComfyUI");

  auto r = run(step_of(SetupStepId::wsl_config));
  ASSERT_TRUE(r.result) << r.result.error().full();
  const auto fixtures = fs::path(TV_TESTS_DIR) / "fixtures" / "wsl_config";
  EXPECT_EQ(WslMachine::read(home() / ".tolvanger" / "config.sh"), WslMachine::read(fixtures / "config.sh"));
  std::string yaml = *WslMachine::read(fixtures / GetParam().fixture);
  // Only the first "@ROOT@" is replaced; 6 is its length.
  yaml.replace(yaml.find("@ROOT@"), 6, box.root.string());
  const auto written = home() / ".tolvanger" / "ComfyUI" / "extra_model_paths.yaml";
  EXPECT_EQ(WslMachine::read(written), yaml);
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_TRUE(r.has("Models directory does not exist yet: " + models.string()));
  EXPECT_TRUE(r.has("ComfyUI model paths configured to use: " + models.string()));

  // What a YAML reader (as ComfyUI's) takes from the file is the folder itself.
  auto parsed = platform::run(
      {.program = "/usr/bin/python3",
       .args = {"-c", "import sys, yaml; sys.stdout.write(yaml.safe_load(open(sys.argv[1]))['tolvanger']['base_path'])",
                written.string()}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->out, models.string()) << parsed->err;

  // The first run created the folder, so the second reports it as found.
  r = run(step_of(SetupStepId::wsl_config));
  EXPECT_TRUE(r.has("Models directory found: " + models.string()));
}

INSTANTIATE_TEST_SUITE_P(Table, WslConfigFiles,
                         ::testing::Values(ModelsFolder{"plain", "models", "extra_model_paths_plain.yaml"},
                                           ModelsFolder{"odd", "m $x `y`: it's z", "extra_model_paths_odd.yaml"}),
                         [](const auto& info) { return info.param.name; });

// With no ComfyUI folder the step still completes and creates no ComfyUI folder. is_complete goes
// from false to true across the run.
TEST_F(LinuxSteps, WslConfigBeforeComfyUiCompletes) {
  EXPECT_FALSE(step_of(SetupStepId::wsl_config).is_complete("Ubuntu").value());
  auto r = run(step_of(SetupStepId::wsl_config));
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_TRUE(r.has("ComfyUI not yet installed — model paths will be configured later"));
  EXPECT_EQ(r.texts().back(), "WSL configuration complete");
  EXPECT_FALSE(fs::exists(home() / ".tolvanger" / "ComfyUI"));
  EXPECT_TRUE(step_of(SetupStepId::wsl_config).is_complete("Ubuntu").value());
}

// ------------------------------------------------------------ whole setup --

// What the root scripts would change on a real machine; the namespace keeps
// all of it inside the test distribution.
std::vector<std::string> host_snapshot() {
  // Records existence and modification time for host paths a root script could touch.
  // symlink_status checks links themselves, and a path whose status cannot be read counts as
  // missing.
  std::vector<std::string> out;
  for (const char* p : {"/etc", "/etc/sudoers.d", "/etc/apt", "/usr/local", "/usr/local/cuda-12.8", "/usr/local/cuda",
                        "/var/lib/dpkg", "/var/lib/dpkg/lock", "/var/lib/dpkg/lock-frontend", "/var/lib/apt/lists/lock",
                        "/var/cache/apt/archives/lock", "/root/.tolvanger", "/home"}) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    std::string entry = std::string(p) + (fs::exists(st) ? " exists" : " missing");
    if (fs::exists(st)) {
      auto t = fs::last_write_time(p, ec);
      entry += " " + std::to_string(t.time_since_epoch().count());
    }
    out.push_back(entry);
  }
  return out;
}

// Runs every step in kAllSteps order through run_setup_step, as the desktop shell would, checking
// each step's reply and events.
TEST_F(LinuxSteps, WholeSetupStepByStepThroughTheCommand) {
  const auto before = host_snapshot();
  // The GPU is not reachable at first, so the GPU step's check fails and the
  // step really runs; the distribution is there already, so the WSL step is
  // complete before its run.
  scenario("NVIDIA_SMI_FAILURES=1\n");
  testing::ShellHarness h;
  register_setup_commands(h.table);
  for (auto id : kAllSteps) {
    // Events are cleared per step, so each check sees only that step's events.
    h.host.received.clear();
    auto reply = h.call("run_setup_step", shell::Json{{"stepId", step_name(id)}});
    ASSERT_TRUE(reply.ok) << reply.error;
    const auto name = std::string(step_name(id));
    const auto& step = reply.value["steps"][name];
    ASSERT_EQ(step["status"], "completed") << name << ": " << step["error"];

    std::vector<testing::Received> events;
    for (const auto& r : h.host.received)
      if (r.kind == testing::Received::event) events.push_back(r);
    // The status payload always carries a null error for these steps.
    const auto status = [&](const char* s) {
      return shell::Json{{"step_id", name}, {"status", s}, {"error", nullptr}};
    };
    // At least the "running" and "completed" statuses, first and last.
    ASSERT_GE(events.size(), 2u) << name;
    EXPECT_EQ(events.front().name, "setup-step-status") << name;
    EXPECT_EQ(events.front().payload, status("running")) << name;
    EXPECT_EQ(events.back().name, "setup-step-status") << name;
    EXPECT_EQ(events.back().payload, status("completed")) << name;

    // Between the two statuses only the step's output, every line of it
    // before the final status.
    std::vector<shell::Json> output(events.size() - 2);
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_EQ(e.name, "setup-step-output") << name << " event " << i << ": " << e.payload;
      // Each output event has exactly three keys: step_id, line and is_error.
      EXPECT_EQ(e.payload.size(), 3u) << e.payload;
      EXPECT_EQ(e.payload["step_id"], name);
      EXPECT_TRUE(e.payload["line"].is_string()) << e.payload;
      EXPECT_TRUE(e.payload["is_error"].is_boolean()) << e.payload;
      output[i - 1] = e.payload;
    }
    // The distribution already exists, so the WSL step is complete before it runs: zero attempts
    // and no output. Every other step runs once.
    if (id == SetupStepId::enable_wsl) {
      // Already complete: "running", then "completed", and nothing between.
      EXPECT_TRUE(output.empty()) << ::testing::PrintToString(output);
      EXPECT_EQ(step["attempts"], 0);
    } else {
      EXPECT_FALSE(output.empty()) << name;
      EXPECT_EQ(step["attempts"], 1) << name;
    }
    // NVIDIA_SMI_FAILURES=1 makes the GPU check fail once, so the step really runs. Its first
    // output line is fixed.
    if (id == SetupStepId::gpu_verification) {
      ASSERT_FALSE(output.empty());
      EXPECT_EQ(output.front(),
                (shell::Json{{"step_id", name}, {"line", "Checking GPU access in WSL2..."}, {"is_error", false}}));
    }
    // completed_at is set only in the reply for wsl_config; every other step's reply has it null.
    if (id == SetupStepId::wsl_config) {
      EXPECT_TRUE(reply.value["completed_at"].is_string());
    } else {
      EXPECT_TRUE(reply.value["completed_at"].is_null()) << name;
    }
  }
  EXPECT_TRUE(fs::exists(home() / ".tolvanger" / "ComfyUI" / "extra_model_paths.yaml"));
  EXPECT_TRUE(fs::exists(home() / ".tolvanger" / "llama.cpp" / "build" / "bin" / "llama-server"));
  // None of the host paths changed existence or modification time during the whole setup.
  EXPECT_EQ(host_snapshot(), before);
}

}  // namespace
}  // namespace tv::setup
