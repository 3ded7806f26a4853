// wsl::load_config against the stand-in wsl.exe in test mode (its lists are
// UTF-16LE, as on Windows).
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/wsl/session.hpp"
#include "support/loopback.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using testing::cleanup_call;
using testing::read_text;
using testing::WslMachine;

// The fixed data folder makes the expected models_dir below, and the paths inside the golden file,
// the same on every run.
const std::filesystem::path kFixedData = "/tolvanger-test-data";

// One scenario: the distributions wsl.exe lists, in that order, the name the load should choose,
// and whether it should write the config file.
struct Pick {
  std::string name;
  std::vector<std::string> listed;
  std::string chosen;
  // False only in ExactUbuntuWins, where the chosen name is the default "Ubuntu" already, so there
  // is nothing to write back.
  bool written;
};
class LoadPicksDistro : public ::testing::TestWithParam<Pick> {};

TEST_P(LoadPicksDistro, WithoutConfigFile) {
  WslMachine m(kFixedData);
  m.distributions(GetParam().listed);
  auto c = wsl::load_config();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->wsl_distro, GetParam().chosen);
  EXPECT_EQ(c->models_dir, kFixedData / "tolvanger" / "models");
  EXPECT_EQ(std::filesystem::exists(m.config_file()), GetParam().written);
  // A written file must read back equal to the answer, so the load returns what it saved.
  if (GetParam().written) {
    auto saved = AppConfig::from_json(read_text(m.config_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *c);
  }
  // Exactly two calls, in order: the quiet list, then the clean-up of the distribution that was
  // chosen.
  EXPECT_EQ(m.calls(), (std::vector<std::vector<std::string>>{{"--list", "--quiet"}, cleanup_call(GetParam().chosen)}));
}

// The cases trace the preference. Ubuntu-22.04 beats an earlier Debian, exact "Ubuntu" beats
// Ubuntu-22.04, and Debian beats kali-linux. With neither present, the first listed wins.
// "my-ubuntu" beats Debian, so a lower-case "ubuntu" anywhere in the name counts.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, LoadPicksDistro,
    ::testing::Values(Pick{"UbuntuVersionBeforeDebian", {"Debian", "Ubuntu-22.04"}, "Ubuntu-22.04", true},
                      Pick{"ExactUbuntuWins", {"Ubuntu-22.04", "Ubuntu"}, "Ubuntu", false},
                      Pick{"DebianBeforeOthers", {"kali-linux", "Debian"}, "Debian", true},
                      Pick{"FirstNameLast", {"kali-linux", "openSUSE"}, "kali-linux", true},
                      Pick{"LowerCaseUbuntu", {"Debian", "my-ubuntu"}, "my-ubuntu", true}),
    [](const auto& info) { return info.param.name; });

// The record alone is the file: no list, no clean-up, nothing written.
TEST(AppConfigLoad, TheRecordAloneReadsTheFileAndStartsNoProgram) {
  WslMachine m(kFixedData);
  m.distributions({"Debian"});
  // AppConfig::load, unlike wsl::load_config, answers the defaults without listing, even though
  // Debian is installed.
  auto c = AppConfig::load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->wsl_distro, "Ubuntu");
  EXPECT_FALSE(std::filesystem::exists(m.config_file()));
  EXPECT_TRUE(m.calls().empty());
}

TEST(AppConfigLoad, SavedFileEqualsTheGoldenFile) {
  WslMachine m(kFixedData);
  m.distributions({"Ubuntu-22.04", "Debian"});
  ASSERT_TRUE(wsl::load_config());
  // Byte-for-byte comparison, so the saved file's key order, indentation and spacing are part of
  // what is tested.
  EXPECT_EQ(read_text(m.config_file()), read_text(std::string(TV_TESTS_DIR) + "/fixtures/config-ubuntu2204.json"));
}

TEST(AppConfigLoad, FailingListKeepsUbuntuAndWritesNothing) {
  WslMachine m;
  m.distributions({"Debian"});
  // Exit status 1 outweighs the printed "Debian": the default stays, but the clean-up still runs,
  // for "Ubuntu".
  m.fake_call("list-quiet", 1, "Debian\n");  // printed, but the exit status says it failed
  auto c = wsl::load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wsl_distro, "Ubuntu");
  EXPECT_FALSE(std::filesystem::exists(m.config_file()));
  EXPECT_EQ(m.calls().back(), cleanup_call("Ubuntu"));
}

// No distributions set, so the list is empty and the default stands.
TEST(AppConfigLoad, NoDistributionsKeepsUbuntu) {
  WslMachine m;
  auto c = wsl::load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wsl_distro, "Ubuntu");
  EXPECT_FALSE(std::filesystem::exists(m.config_file()));
}

TEST(AppConfigLoad, Utf8ListIsReadWhenItsLengthIsOdd) {
  WslMachine m;
  // "Debian\n" is seven bytes, an odd count that no UTF-16LE text can have.
  m.hook("list-quiet", "#!/bin/sh\nprintf 'Debian\\n'\n");
  auto c = wsl::load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wsl_distro, "Debian");
}

// wsl.exe prints UTF-8 when WSL_UTF8=1 is set: the bytes' structure decides,
// not their count, so an even-length UTF-8 list is not read as UTF-16LE.
struct ListBytes {
  std::string name;
  // A printf(1) format. Its backslashes are doubled once for C++, so the shell receives octal
  // escapes for printf to expand.
  std::string printf_format;
  std::string chosen;
};
class LoadReadsTheListByItsBytes : public ::testing::TestWithParam<ListBytes> {};

TEST_P(LoadReadsTheListByItsBytes, AndSavesTheNameAsListed) {
  WslMachine m;
  // The single quotes keep sh from touching the escapes.
  m.hook("list-quiet", "#!/bin/sh\nprintf '" + GetParam().printf_format + "'\n");
  auto c = wsl::load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wsl_distro, GetParam().chosen);
  auto saved = AppConfig::from_json(read_text(m.config_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->wsl_distro, GetParam().chosen);
}

// Utf8EvenLength is eight bytes, even, yet it is read as UTF-8. In Utf16leNonAscii, the code unit
// \351 \000 must come back as the two UTF-8 bytes C3 A9, both in the answer and in the saved file.
INSTANTIATE_TEST_SUITE_P(
    Encodings, LoadReadsTheListByItsBytes,
    ::testing::Values(ListBytes{"Utf8EvenLength", "Debian\\r\\n", "Debian"},
                      ListBytes{"Utf8TwoNames", "kali\\r\\nDebian\\r\\n", "Debian"},
                      ListBytes{"Utf8NonAscii", "D\\303\\251bian\\n",
                                "D\xC3\xA9"
                                "bian"},
                      ListBytes{"Utf16le", "D\\000e\\000b\\000i\\000a\\000n\\000\\r\\000\\n\\000", "Debian"},
                      ListBytes{"Utf16leNonAscii", "D\\000\\351\\000b\\000\\r\\000\\n\\000",
                                "D\xC3\xA9"
                                "b"},
                      // A byte-order mark first is not part of the name chosen and saved.
                      ListBytes{"Utf16leWithByteOrderMark",
                                "\\377\\376U\\000b\\000u\\000n\\000t\\000u\\000-\\0002\\0002\\000."
                                "\\0000\\0004\\000\\r\\000\\n\\000",
                                "Ubuntu-22.04"},
                      ListBytes{"Utf8WithByteOrderMark", "\\357\\273\\277Ubuntu-22.04\\r\\n", "Ubuntu-22.04"}),
    [](const auto& info) { return info.param.name; });

TEST(AppConfigLoad, WslThatCannotStartIsNoError) {
  WslMachine m;
  // wsl.exe cannot be started at all. The load still succeeds, with no recorded call, not even a
  // clean-up.
  m.without_wsl();
  auto c = wsl::load_config();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->wsl_distro, "Ubuntu");
  EXPECT_FALSE(std::filesystem::exists(m.config_file()));
  EXPECT_TRUE(m.calls().empty());
}

// The stored "ubuntu" differs from "Ubuntu" only in case, yet it skips the list: the check for the
// default is exact.
TEST(AppConfigLoad, OtherDistributionIsNotRedetected) {
  WslMachine m;
  m.distributions({"Ubuntu-22.04"});
  AppConfig stored = AppConfig::default_config();
  stored.wsl_distro = "ubuntu";
  ASSERT_TRUE(stored.save());
  auto c = wsl::load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wsl_distro, "ubuntu");
  EXPECT_EQ(m.calls(), (std::vector<std::vector<std::string>>{cleanup_call("ubuntu")}));
}

TEST(AppConfigLoad, MissingTokenLoadsAbsentAndExtraKeyIsDroppedOnSave) {
  WslMachine m;
  // No hf_token key, and an extra "theme" key that AppConfig does not hold.
  testing::write_text(m.config_file(), R"({"models_dir":"/m","outputs_dir":"/o","wsl_distro":"Debian",
    "orchestrator_port":1,"llm_server_port":2,"comfyui_port":3,"first_run_complete":true,"theme":"dark"})");
  auto c = wsl::load_config();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->hf_token);
  ASSERT_TRUE(c->save());
  auto text = read_text(m.config_file());
  EXPECT_EQ(text.find("theme"), std::string::npos);
  // The save writes every field, so the missing token comes back as an explicit null.
  EXPECT_NE(text.find("\"hf_token\": null"), std::string::npos);
}

// Runs `meanwhile` while a load waits on its distribution list, which then
// names Debian; answers the load.
Result<AppConfig> load_around(WslMachine& m, const std::function<void()>& meanwhile) {
  // The hook touches `began`, then polls every 10 ms until `gate` exists, and only then prints the
  // list. The load's child is therefore held mid-list for as long as the test likes.
  const auto began = m.root / "began", gate = m.root / "gate";
  m.hook("list-quiet", "#!/bin/sh\ntouch '" + began.string() + "'\nwhile [ ! -e '" + gate.string() +
                           "' ]; do sleep 0.01; done\nprintf 'Debian\\n'\n");
  // Stays a failure only if the load thread never assigns it.
  Result<AppConfig> loaded = fail("not loaded");
  {
    // Opened however the wait ends, so the load never waits out its bound.
    std::jthread load([&] { loaded = wsl::load_config(); });
    // EXPECT rather than ASSERT, so the gate below is still written and the thread can end.
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(began); }));
    meanwhile();
    testing::write_text(gate, "");
  }
  // Read only after the jthread has joined at the closing brace.
  return loaded;
}

// A save that lands while a load waits on the distribution list is kept:
// the load's write-back of the distribution it found changes that field
// alone, and only while the file still names "Ubuntu".
struct Landed {
  std::string name;
  // What the page saves while the load waits; stored_after is what both the file and the load's
  // answer must then name.
  std::string saved_distro;
  std::string stored_after;
};
class AppConfigSaveDuringLoad : public ::testing::TestWithParam<Landed> {};

TEST_P(AppConfigSaveDuringLoad, StandsAfterTheLoad) {
  WslMachine m;
  AppConfig page = AppConfig::default_config();
  page.models_dir = m.root / "models";
  // Fields set away from the defaults, so a write-back of a whole stale configuration would show
  // in the comparison.
  page.comfyui_port = 9999;
  page.first_run_complete = true;
  page.hf_token = "hf_token_of_the_page";
  page.wsl_distro = GetParam().saved_distro;
  // An ASSERT failure inside the lambda returns from the lambda only; load_around still opens the
  // gate.
  auto loaded = load_around(m, [&] { ASSERT_TRUE(page.save()); });

  AppConfig expected = page;
  expected.wsl_distro = GetParam().stored_after;
  auto stored = AppConfig::from_json(read_text(m.config_file()));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, expected);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The answer equals the file, so the load rereads the file after the list rather than answering
  // its first read.
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(m.calls().back(), cleanup_call(GetParam().stored_after));
}

// With "Ubuntu" saved, the found Debian replaces only the distribution field; with "Arch" saved,
// the page's choice stands.
INSTANTIATE_TEST_SUITE_P(Saves, AppConfigSaveDuringLoad,
                         ::testing::Values(Landed{"OtherFieldsKeepTheFoundDistribution", "Ubuntu", "Debian"},
                                           Landed{"ChosenDistributionIsNotReplaced", "Arch", "Arch"}),
                         [](const auto& info) { return info.param.name; });

// A file that became unreadable during the list is not written over: the
// load answers what it found, and the file waits for the user to mend it.
TEST(AppConfigSaveDuringLoad, UnreadableFileIsLeftAsItIs) {
  WslMachine m;
  // The same bytes that LoadRefusesBadFile's Torn case refuses when they are there before the load
  // starts.
  const std::string torn = "{\n  \"models_dir\": \"/m\",\n";
  auto loaded = load_around(m, [&] { testing::write_text(m.config_file(), torn); });
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->wsl_distro, "Debian");
  EXPECT_EQ(read_text(m.config_file()), torn);
}

struct BadStored {
  std::string name, bytes, error;
};
class LoadRefusesBadFile : public ::testing::TestWithParam<BadStored> {};

TEST_P(LoadRefusesBadFile, AndLeavesItAsItIs) {
  WslMachine m;
  testing::write_text(m.config_file(), GetParam().bytes);
  auto c = wsl::load_config();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), GetParam().error);
  EXPECT_EQ(read_text(m.config_file()), GetParam().bytes);
  // No call at all, so the file is read and refused before wsl.exe is started.
  EXPECT_TRUE(m.calls().empty());
}

// The UTF-8 byte-order mark is refused here, although a list that starts with one is accepted.
// 70000 does not fit an unsigned 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadRefusesBadFile,
    ::testing::Values(BadStored{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                      BadStored{"NotUtf8", "{\"models_dir\": \"\xFF\"}", "stream did not contain valid UTF-8"},
                      BadStored{"Torn", "{\n  \"models_dir\": \"/m\",\n",
                                "syntax error while parsing object key - unexpected end of input; expected string "
                                "literal at line 3 column 1"},
                      BadStored{
                          "PortTooLarge",
                          R"({"models_dir":"/m","outputs_dir":"/o","wsl_distro":"D","orchestrator_port":70000})",
                          "invalid value: integer `70000`, expected an unsigned 16-bit integer at line 1 column 80"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tv
