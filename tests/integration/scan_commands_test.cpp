// The system scan through tolvanger-invoke: each scenario's whole result and
// the programs it ran, in order, from the stand-ins' call log.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/invoke_tool.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using json = nlohmann::ordered_json;  // key order counts
using testing::read_text;
using testing::write_executable;
using testing::write_text;
using testing::WslMachine;
namespace fs = std::filesystem;

// Expected tail of the nvcc probe. programs() joins argv with spaces, so the single bash -lc
// argument shows here as loose words after "--exec". A login shell is what keeps the
// distribution's /usr/local/bin on PATH.
const std::string kNvcc = "bash -lc nvcc --version 2>/dev/null | grep 'release' | head -1";
// Every scenario expects this driver query, even WslMissing. It runs on the Windows side, so it
// has no "wsl.exe" prefix, and scenarios that set output/nvidia-smi answer it.
const std::string kDriverQuery = "nvidia-smi --query-gpu=driver_version --format=csv,noheader,nounits";

json wsl_part(bool installed, bool registered, bool running, bool preexisted, const std::string& details) {
  return {{"installed", installed},
          {"ubuntu_registered", registered},
          {"ubuntu_running", running},
          {"ubuntu_preexisted", preexisted},
          {"details", details}};
}
// Shape shared by the driver and CUDA answers. When nothing is found, version is null rather than
// a string.
json found(bool f, const json& version, bool compatible, const std::string& details) {
  return {{"found", f}, {"version", version}, {"compatible", compatible}, {"details", details}};
}
// Shape shared by the git and CMake answers. path is null when the tool is missing, and "WSL2
// Ubuntu" when it answered inside the distribution.
json tool(bool f, const json& version, const json& path, const std::string& details) {
  return {{"found", f}, {"version", version}, {"path", path}, {"details", details}};
}
// Python answers carry two flags: one for a Windows Python found by `where`, one for python3
// inside the distribution.
json python(bool windows, bool wsl, const json& version, const json& path, const std::string& details) {
  return {{"found_windows", windows}, {"found_wsl", wsl}, {"version", version}, {"path", path}, {"details", details}};
}

const json kNoDriver = found(false, nullptr, false, "NVIDIA driver not detected");
const json kNoCuda = found(false, nullptr, false, "CUDA toolkit not found \u2014 will install");
const json kNoPython = python(false, false, nullptr, nullptr, "Python not found \u2014 will install in WSL2");
const json kNoGit = tool(false, nullptr, nullptr, "Git not found \u2014 will install");
const json kNoCmake = tool(false, nullptr, nullptr, "CMake not found \u2014 will install");

json result(json wsl, json driver, json cuda, json py, json git, json cmake) {
  return {{"wsl", wsl}, {"nvidia_driver", driver}, {"cuda", cuda}, {"python", py}, {"git", git}, {"cmake", cmake}};
}

// A Windows Python that `where` finds and that answers its version.
void windows_python(WslMachine& m) {
  // `where` lists two paths with CRLF endings. WslMissing expects only the first, without its \r,
  // as the path. The version "3.12.0" comes from the "Python 3.12.0" line.
  write_text(m.wsl_root / "output" / "where", "C:\\Python312\\python.exe\r\nC:\\Users\\me\\python.exe\r\n");
  write_text(m.wsl_root / "output" / "python", "Python 3.12.0\r\n");
}

// A distribution "Ubuntu" whose git, cmake, python3 and nvcc answer.
void ubuntu_with_tools(WslMachine& m, const std::string& nvcc_line) {
  // Registers "Ubuntu" and gives it a user home, so the scan's probes run inside it.
  m.distributions({"Ubuntu"});
  m.user_home("Ubuntu");
  // Each shim prints a version line. The expected versions 3.12.3, 2.43.0 and 3.28.3 come from
  // these lines.
  m.shim("Ubuntu", "python3", "#!/bin/sh\necho 'Python 3.12.3'\n");
  m.shim("Ubuntu", "git", "#!/bin/sh\necho 'git version 2.43.0'\n");
  // cmake prints three lines. Only "3.28.3" from the first line ends up in the expected answer.
  m.shim("Ubuntu", "cmake",
         "#!/bin/sh\nprintf 'cmake version 3.28.3\\n\\nCMake suite maintained and supported by Kitware "
         "(kitware.com/cmake).\\n'\n");
  // A login shell resets PATH; the distribution's /usr/local/bin stays on it.
  write_executable(m.distro_dir("Ubuntu") / "fs" / "usr-local" / "bin" / "nvcc",
                   "#!/bin/sh\nprintf 'nvcc: NVIDIA (R) Cuda compiler driver\\n" + nvcc_line + "\\n'\n");
}

// One scenario: a setup applied to a fresh machine, the full answer expected, and the call log
// expected in order.
struct ScanCase {
  std::string name;
  std::function<void(WslMachine&)> setup;
  json expected;
  std::vector<std::string> programs;  // "program arg arg", wsl.exe calls as "wsl.exe ..."
};

// Each scenario gets a new WslMachine. GetParam() picks the scenario, and the test name suffix is
// the scenario's name.
class ScanSystem : public ::testing::TestWithParam<ScanCase> {
 protected:
  ScanSystem() {
    // The distribution's own /usr/local: the host's never answers for it.
    fs::create_directories(m.wsl_root / "distros" / "Ubuntu" / "fs" / "usr-local");
  }
  // Rebuilds each recorded call as one line so the whole sequence can be compared with
  // ScanCase::programs.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& r : m.call_records()) {
      // Records without a "program" key are wsl.exe calls; value() supplies that name.
      std::string line = r.value("program", "wsl.exe");
      // Arguments are joined with single spaces, so an argument that contains spaces reads the
      // same as several separate ones.
      for (const auto& a : r.at("argv")) line += " " + a.get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  WslMachine m;
};

// Checks the full round trip: nothing stored before the scan, then the reply, the programs run,
// the stored file, and the stored answer read back.
TEST_P(ScanSystem, AnswersAndStoresTheResult) {
  const auto& c = GetParam();
  c.setup(m);
  // Before any scan, get_scan_result answers the literal text "null".
  auto before = testing::invoke_tool("get_scan_result");
  ASSERT_EQ(before.exit_code, 0) << before.error;
  EXPECT_EQ(before.reply, "null");

  auto r = testing::invoke_tool("scan_system");
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(json::parse(r.reply), c.expected) << r.reply;
  // Every call is compared, in order. An extra probe, a skipped probe or a reordered probe fails
  // the scenario.
  EXPECT_EQ(programs(), c.programs);

  // Stored with two-space indents, and answered as stored.
  const std::string file = read_text(m.app_data() / "scan-result.json");
  // dump(2) gives two-space indents and no trailing newline, and by default writes the em dashes
  // as UTF-8. The file must match that byte for byte.
  EXPECT_EQ(file, c.expected.dump(2));
  auto after = testing::invoke_tool("get_scan_result");
  ASSERT_EQ(after.exit_code, 0) << after.error;
  // The reply is compared after parsing, so its whitespace may differ from the file's.
  EXPECT_EQ(json::parse(after.reply), json::parse(file));
}

// The four probes, in order, when python3 answers inside the distribution. Compare the other
// scenarios: when python3 fails, "where python" appears between the python3 and git probes.
const std::vector<std::string> kUbuntuTools = {
    "wsl.exe -d Ubuntu --exec " + kNvcc, "wsl.exe -d Ubuntu --exec python3 --version",
    "wsl.exe -d Ubuntu --exec git --version", "wsl.exe -d Ubuntu --exec cmake --version"};

// head is taken by value, so the caller's list is copied before tail is appended.
std::vector<std::string> seq(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The call lists show which probes each case skips. With no wsl.exe or a failing --version there
// is no --list call and no in-distribution probe. "python --version" appears only where `where`
// found a Windows Python.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScanSystem,
    ::testing::Values(
        ScanCase{"WslMissing",
                 [](WslMachine& m) {
                   // With no wsl.exe there is no --version call, so the log starts with the driver
                   // query and ubuntu_preexisted is false.
                   m.without_wsl();
                   // Only the Windows Python answers, so python shows found_windows and a Windows
                   // path.
                   windows_python(m);
                 },
                 result(wsl_part(false, false, false, false, "WSL2 not installed"), kNoDriver, kNoCuda,
                        python(true, false, "3.12.0", "C:\\Python312\\python.exe", "Python found on Windows"), kNoGit,
                        kNoCmake),
                 {kDriverQuery, "where python", "python --version"}},
        ScanCase{"VersionFails",
                 [](WslMachine& m) { m.fake_call("version", 1); },
                 // It started, so a distribution of the user's may exist.
                 result(wsl_part(false, false, false, true, "WSL2 not installed"), kNoDriver, kNoCuda, kNoPython, kNoGit,
                        kNoCmake),
                 {"wsl.exe --version", kDriverQuery, "where python"}},
        ScanCase{"ListCannotStart",
                 [](WslMachine& m) {
                   // A wsl.exe that answers --version, then can no longer be started.
                   fs::path bin = m.root / "first";
                   // On its first run the script copies the no-wsl wsl.exe over itself, then runs
                   // the real one. "--version" therefore succeeds, and "--list" can no longer
                   // start. The result is installed true, "Could not list WSL distros", and no
                   // --list entry in the log.
                   write_executable(bin / "wsl.exe",
                                    "#!/bin/bash\ncp \"" + std::string(TV_TESTS_DIR) +
                                        "/doubles/no-wsl/wsl.exe\" \"$0.new\" && mv \"$0.new\" \"$0\"\nexec \"" +
                                        std::string(TV_BIN_DIR) + "/wsl.exe\" \"$@\"\n");
                   // Putting the folder first on PATH makes this script the wsl.exe the scan
                   // finds.
                   m.env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
                 },
                 result(wsl_part(true, false, false, true, "Could not list WSL distros"), kNoDriver, kNoCuda, kNoPython,
                        kNoGit, kNoCmake),
                 {"wsl.exe --version", kDriverQuery, "where python"}},
        ScanCase{"Ubuntu2204Stopped",
                 [](WslMachine& m) {
                   // A name like "Ubuntu-22.04" counts as Ubuntu registered. The expected probes
                   // still name "-d Ubuntu".
                   m.distributions({"Ubuntu-22.04"});
                   // A Stopped state gives ubuntu_running false, but the probes still run. None
                   // answer, so "where python" follows python3.
                   m.distro_setting("Ubuntu-22.04", "state", "Stopped");
                 },
                 result(wsl_part(true, true, false, true, "WSL2 installed \u2014 Ubuntu registered"), kNoDriver, kNoCuda,
                        kNoPython, kNoGit, kNoCmake),
                 {"wsl.exe --version", "wsl.exe --list --verbose", kDriverQuery, "wsl.exe -d Ubuntu --exec " + kNvcc,
                  "wsl.exe -d Ubuntu --exec python3 --version", "where python", "wsl.exe -d Ubuntu --exec git --version",
                  "wsl.exe -d Ubuntu --exec cmake --version"}},
        // The user's own distribution named in lower case is found: it counts
        // as there before setup, so the uninstaller never removes it.
        ScanCase{"Utf16ListInLowerCase",
                 [](WslMachine& m) {
                   // A lower-case "ubuntu" in the list is still recognised, and it is marked as
                   // preexisting.
                   m.distributions({"ubuntu"});
                   // No tool answers inside the distribution, so Python falls back to the Windows
                   // answer, and "python --version" follows "where python".
                   windows_python(m);
                 },
                 result(wsl_part(true, true, true, true, "WSL2 installed \u2014 Ubuntu running"), kNoDriver, kNoCuda,
                        python(true, false, "3.12.0", "C:\\Python312\\python.exe", "Python found on Windows"), kNoGit,
                        kNoCmake),
                 {"wsl.exe --version", "wsl.exe --list --verbose", kDriverQuery, "wsl.exe -d Ubuntu --exec " + kNvcc,
                  "wsl.exe -d Ubuntu --exec python3 --version", "where python", "python --version",
                  "wsl.exe -d Ubuntu --exec git --version", "wsl.exe -d Ubuntu --exec cmake --version"}},
        ScanCase{"Utf8ListEverythingFound",
                 [](WslMachine& m) {
                   // "release 12.4, V12.4.131" gives version "12.4", which the scan marks
                   // compatible.
                   ubuntu_with_tools(m, "Cuda compilation tools, release 12.4, V12.4.131");
                   // Replaces the list output with a CRLF table. The "* Ubuntu    Running" row is
                   // what makes ubuntu_running true.
                   m.hook("list-verbose", "#!/bin/sh\nprintf '  NAME      STATE           VERSION\\r\\n* Ubuntu    Running         2\\r\\n'\n");
                   // Driver 566.36 is reported as compatible.
                   write_text(m.wsl_root / "output" / "nvidia-smi", "566.36\r\n");
                 },
                 result(wsl_part(true, true, true, true, "WSL2 installed \u2014 Ubuntu running"),
                        found(true, "566.36", true, "Driver 566.36 \u2014 compatible"),
                        found(true, "12.4", true, "CUDA 12.4 \u2014 compatible"),
                        python(false, true, "3.12.3", "WSL2 Ubuntu", "Python 3.12.3 in WSL2"),
                        tool(true, "2.43.0", "WSL2 Ubuntu", "git version 2.43.0 in WSL2"),
                        tool(true, "3.28.3", "WSL2 Ubuntu", "CMake 3.28.3 in WSL2")),
                 seq({"wsl.exe --version", "wsl.exe --list --verbose", kDriverQuery}, kUbuntuTools)},
        ScanCase{"OldDriverAndOldCuda",
                 [](WslMachine& m) {
                   // 11.7 sits below the 11.8 named in the details, so compatible is false.
                   ubuntu_with_tools(m, "Cuda compilation tools, release 11.7, V11.7.64");
                   // 515.65.01 sits below the 520 named in the details, so the driver is reported
                   // but flagged for update.
                   write_text(m.wsl_root / "output" / "nvidia-smi", "515.65.01\r\n");
                 },
                 result(wsl_part(true, true, true, true, "WSL2 installed \u2014 Ubuntu running"),
                        found(true, "515.65.01", false, "Driver 515.65.01 \u2014 update recommended (520+ needed)"),
                        found(true, "11.7", false, "CUDA 11.7 \u2014 update recommended (11.8+ needed)"),
                        python(false, true, "3.12.3", "WSL2 Ubuntu", "Python 3.12.3 in WSL2"),
                        tool(true, "2.43.0", "WSL2 Ubuntu", "git version 2.43.0 in WSL2"),
                        tool(true, "3.28.3", "WSL2 Ubuntu", "CMake 3.28.3 in WSL2")),
                 seq({"wsl.exe --version", "wsl.exe --list --verbose", kDriverQuery}, kUbuntuTools)},
        ScanCase{"CudaOnlyInTheWindowsFolder",
                 [](WslMachine& m) {
                   // No nvcc is written into the distribution, so the nvcc probe in the log finds
                   // nothing.
                   m.distributions({"Ubuntu"});
                   m.user_home("Ubuntu");
                   fs::path cuda = m.root / "NVIDIA GPU Computing Toolkit" / "CUDA";
                   // Two version folders exist, and the expected answer names v11.8, not v12.4.
                   fs::create_directories(cuda / "v11.8");
                   fs::create_directories(cuda / "v12.4");
                   // Points the scan's Windows CUDA lookup at the folder built above.
                   m.env.set("TOLVANGER_WINDOWS_CUDA_DIR", cuda.string());
                   // Inside, neither python3, git nor cmake answers.
                   for (const char* p : {"python3", "git", "cmake"}) m.shim("Ubuntu", p, "#!/bin/sh\nexit 127\n");
                 },
                 result(wsl_part(true, true, true, true, "WSL2 installed \u2014 Ubuntu running"), kNoDriver,
                        found(true, "11.8", true, "CUDA v11.8 found on Windows"), kNoPython, kNoGit, kNoCmake),
                 {"wsl.exe --version", "wsl.exe --list --verbose", kDriverQuery, "wsl.exe -d Ubuntu --exec " + kNvcc,
                  "wsl.exe -d Ubuntu --exec python3 --version", "where python", "wsl.exe -d Ubuntu --exec git --version",
                  "wsl.exe -d Ubuntu --exec cmake --version"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tv
