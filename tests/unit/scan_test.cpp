// What the scan reads out of program output, and the stored result's reader.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/setup/scan.hpp"
#include "support/wsl_machine.hpp"

namespace tv::setup {
namespace {

// Builds the UTF-16LE form of ASCII text by putting a zero byte after each character, so "ab"
// becomes 'a',0,'b',0. This lets the list parser be fed the wide form as well as plain bytes. It
// is only right for ASCII input.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(ScanParsers, CudaReleaseLines) {
  struct Case {
    std::string line;
    std::optional<std::string> version;
    bool compatible;
    std::string details;
  };
  for (const auto& c : std::vector<Case>{
           {"Cuda compilation tools, release 12.4, V12.4.131", "12.4", true, "CUDA 12.4 \u2014 compatible"},
           {"Cuda compilation tools, release 11.8, V11.8.89", "11.8", true, "CUDA 11.8 \u2014 compatible"},
           {"Cuda compilation tools, release 11.7, V11.7.64", "11.7", false,
            "CUDA 11.7 \u2014 update recommended (11.8+ needed)"},
           {"release 12, V12", "12", true, "CUDA 12 \u2014 compatible"},
           {"release 11, V11", "11", false, "CUDA 11 \u2014 update recommended (11.8+ needed)"},
           {"Cuda compilation tools, release", std::nullopt, false,
            "CUDA unknown \u2014 update recommended (11.8+ needed)"},
       }) {
    // Each case hands the parser a single line, as if it were the whole output of the version
    // query.
    auto r = cuda_from_nvcc(c.line);
    EXPECT_TRUE(r.found) << c.line;
    EXPECT_EQ(r.version, c.version) << c.line;
    EXPECT_EQ(r.compatible, c.compatible) << c.line;
    EXPECT_EQ(r.details, c.details) << c.line;
  }
}

TEST(ScanParsers, DriverVersions) {
  // The cut-off is a major number of 520, so 519.99 is not compatible and 520 is. The version
  // keeps the text without its trailing CRLF.
  EXPECT_EQ(driver_from_output("566.36\r\n"), (DriverScan{true, "566.36", true, "Driver 566.36 \u2014 compatible"}));
  EXPECT_EQ(driver_from_output("519.99\r\n").compatible, false);
  EXPECT_EQ(driver_from_output("520\r\n").compatible, true);
  // Two GPUs: both lines kept, the major number from the first.
  EXPECT_EQ(driver_from_output("566.36\r\n566.36\r\n").version, "566.36\r\n566.36");
  // Empty output still counts as found, but it is not compatible. The empty version leaves two
  // spaces between "Driver" and the dash in the details.
  EXPECT_EQ(driver_from_output(""), (DriverScan{true, "", false, "Driver  \u2014 update recommended (520+ needed)"}));
}

TEST(ScanParsers, DistroListsInEitherEncoding) {
  struct Case {
    std::string bytes;
    bool registered, running;
  };
  for (const auto& c : std::vector<Case>{
           {utf16("  NAME   STATE    VERSION\r\n* Ubuntu-22.04   Stopped   2\r\n"), true, false},
           {utf16("* Ubuntu   Running   2\r\n"), true, true},
           // A distribution of the user's named in lower case: found, so the
           // uninstaller counts it as there before setup and never removes it.
           {utf16("* ubuntu   Running   2\r\n"), true, true},
           {"* Ubuntu   Running   2\r\n", true, true},
           {utf16("* Debian   Running   2\r\n  Ubuntu  Stopped  2\r\n"), true, false},
       }) {
    // Case does not matter for the name, and a name such as Ubuntu-22.04 counts as registered. The
    // running flag comes from the Ubuntu line's own state: in the last case Debian is running and
    // Ubuntu is stopped, so the answer is registered but not running. Plain and UTF-16 bytes give
    // the same answers.
    auto f = read_distro_list(c.bytes);
    EXPECT_EQ(f.ubuntu_registered, c.registered);
    EXPECT_EQ(f.ubuntu_running, c.running);
  }
}

TEST(StoredScanResult, ReaderRules) {
  ScanResult full;
  full.wsl = {true, true, false, true, "w"};
  full.git = {true, "2.43.0", "WSL2 Ubuntu", "g"};
  // Writing a result and reading it back must give an equal value, including fields left at their
  // defaults.
  EXPECT_EQ(ScanResult::from_file_text(full.to_file_text()), full);

  // The tail shared by every file below. nvidia_driver in its array form is accepted, as is
  // python's unknown key "x". cuda without a "version" field reads as nullopt.
  const std::string parts =
      R"j("nvidia_driver":[false,null,false,"d"],"cuda":{"found":false,"compatible":false,"details":"c"},)j"
      R"j("python":{"found_windows":false,"found_wsl":false,"details":"p","x":1},)j"
      R"j("git":{"found":false,"details":"g"},"cmake":{"found":false,"version":null,"path":null,"details":"m"}})j";
  auto old = ScanResult::from_file_text(
      R"j({"wsl":{"installed":true,"ubuntu_registered":true,"ubuntu_running":true,"details":"w"},)j" + parts);
  ASSERT_TRUE(old);
  // A missing ubuntu_preexisted reads as false, so files written before that field existed still
  // load.
  EXPECT_FALSE(old->wsl.ubuntu_preexisted);  // written before the field existed
  EXPECT_EQ(old->cuda.version, std::nullopt);

  // Each of these is refused as a whole: a wsl without details, a duplicate "installed" key, a
  // string where a bool belongs, a byte that is not valid UTF-8, and text that is not JSON.
  for (
      const std::string& bad : {
          R"j({"wsl":{"installed":true,"ubuntu_registered":true,"ubuntu_running":true},)j" + parts,  // no details
          R"j({"wsl":{"installed":true,"installed":true,"ubuntu_registered":true,"ubuntu_running":true,"details":"w"},)j" +
              parts,
          R"j({"wsl":{"installed":"yes","ubuntu_registered":true,"ubuntu_running":true,"details":"w"},)j" + parts,
          std::string("{\"wsl\":\xff}"),
          std::string("not json"),
      })
    EXPECT_EQ(ScanResult::from_file_text(bad), std::nullopt) << bad;
}

// The stored result is kept like the other files of the application-data
// folder: a temporary left by a cut-off save goes with the next load or save.
TEST(StoredScanResult, LoadAndSaveRemoveLeftoverTemporaries) {
  testing::WslMachine m;
  ScanResult r;
  r.git = {true, "2.43.0", "WSL2 Ubuntu", "g"};
  ASSERT_TRUE(r.save());
  // Writes an unfinished "{" file into the app-data folder, backdated five minutes, so it is an
  // old file when the next load or save looks at it.
  const auto old_file = [&](const std::string& name) {
    const auto p = m.app_data() / name;
    std::ofstream(p) << "{";
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    return p;
  };
  // The name follows the temporary pattern: the stored file's name, then ".tmp." and a suffix.
  const auto before_load = old_file("scan-result.json.tmp.Ab12Cd");
  // The load still returns the saved result, unaffected by the stray temporary beside it, and
  // removes that temporary.
  EXPECT_EQ(ScanResult::load(), r);
  EXPECT_FALSE(std::filesystem::exists(before_load));
  const auto before_save = old_file("scan-result.json.tmp.Ef34Gh");
  ASSERT_TRUE(r.save());
  EXPECT_FALSE(std::filesystem::exists(before_save));
}

}  // namespace
}  // namespace tv::setup
