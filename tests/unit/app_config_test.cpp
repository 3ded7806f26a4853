/*
 * Tests AppConfig's defaults, which come from the executable's drive, and its file text, which is
 * compared with a golden file and with kFull. Also covered are the object and array forms with
 * their exact error texts, reading a command argument, and saving with private permissions and the
 * removal of leftover temporary files. Tests that touch files build a WslMachine first, so save
 * and load use its temporary config folder. The command tests register the config commands into a
 * ShellHarness and drive its loop from the test thread, with wsl.exe hooks that hang or wait on a
 * gate file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/app_config.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/session.hpp"
#include "desktop/commands/commands.hpp"
#include "support/loopback.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using nlohmann::json;
using testing::read_text;

// kFull is the exact text that to_file_text writes: a two-space indent, keys in field order and no
// final line feed. It is also the input of the read-back tests.
constexpr const char* kFull = R"({
  "models_dir": "D:\\tolvanger\\models",
  "outputs_dir": "D:\\tolvanger\\outputs",
  "wsl_distro": "Ubuntu-22.04",
  "orchestrator_port": 9470,
  "llm_server_port": 9471,
  "comfyui_port": 9472,
  "first_run_complete": true,
  "hf_token": "hf_secret"
})";

// For an executable on drive D, the default folders are already the D:\tolvanger paths of kFull,
// and the ports default to 9470–9472. Setting these three fields makes every value match kFull.
AppConfig windows_config() {
  AppConfig c = AppConfig::default_for("D:\\apps\\tolvanger.exe", "/unused");
  c.wsl_distro = "Ubuntu-22.04";
  c.first_run_complete = true;
  c.hf_token = "hf_secret";
  return c;
}

// The data root is the executable's drive plus \tolvanger, and the letter's case is kept: c: stays
// c:.
TEST(AppConfigDefaults, DriveOfTheExecutableGivesTheDataRoot) {
  AppConfig d = AppConfig::default_for("D:\\x\\app.exe", "/fallback");
  EXPECT_EQ(d.models_dir.native(), "D:\\tolvanger\\models");
  EXPECT_EQ(d.outputs_dir.native(), "D:\\tolvanger\\outputs");
  EXPECT_EQ(AppConfig::default_for("c:\\app.exe", "/f").models_dir.native(), "c:\\tolvanger\\models");
}

// A POSIX path, a UNC path without a drive letter and no path at all each fall back to the given
// root. The other defaults are checked here once for every case.
TEST(AppConfigDefaults, PathWithoutDriveOrNoneUsesTheFallbackRoot) {
  for (std::optional<std::string_view> exe :
       {std::optional<std::string_view>("/opt/x/tolvanger"),
        std::optional<std::string_view>("\\\\server\\share\\app.exe"), std::optional<std::string_view>()}) {
    AppConfig d = AppConfig::default_for(exe, "/data/tolvanger");
    EXPECT_EQ(d.models_dir, "/data/tolvanger/models");
    EXPECT_EQ(d.outputs_dir, "/data/tolvanger/outputs");
    EXPECT_EQ(d.wsl_distro, "Ubuntu");
    EXPECT_EQ(d.orchestrator_port, 9470);
    EXPECT_EQ(d.llm_server_port, 9471);
    EXPECT_EQ(d.comfyui_port, 9472);
    EXPECT_FALSE(d.first_run_complete);
    EXPECT_FALSE(d.hf_token);
  }
}

// The text must equal both the golden file and kFull, so a change of format has to update both.
TEST(AppConfigFile, TextMatchesTheGoldenFile) {
  auto text = windows_config().to_file_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, read_text(std::string(TV_TESTS_DIR) + "/fixtures/config-windows.json"));
  EXPECT_EQ(*text, kFull);
}

// An absent token is written as null rather than left out. The check pins the last two lines and a
// closing brace with no line feed after it.
TEST(AppConfigFile, AbsentTokenIsWrittenAsNull) {
  AppConfig c = windows_config();
  c.hf_token.reset();
  auto text = c.to_file_text();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\"first_run_complete\": true,\n  \"hf_token\": null\n}"));
}

// Instead of producing text, to_file_text returns an error when a path holds a byte that cannot
// occur in UTF-8, such as 0xFF.
TEST(AppConfigFile, PathThatIsNotUtf8CannotBeWritten) {
  AppConfig c = windows_config();
  c.models_dir = std::string("/models/\xFF");
  auto text = c.to_file_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(AppConfigFile, ReadsBackWhatItWrites) {
  auto parsed = AppConfig::from_json(kFull);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, windows_config());
}

// The array form gives the eight fields by position, in the same order as the keys of kFull.
TEST(AppConfigFile, ReadsTheArrayForm) {
  auto parsed = AppConfig::from_json(
      R"(["D:\\tolvanger\\models","D:\\tolvanger\\outputs","Ubuntu-22.04",9470,9471,9472,true,"hf_secret"])");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, windows_config());
}

// An unknown key is skipped even when it holds nested values, and a missing hf_token leaves the
// token empty.
TEST(AppConfigFile, KeysInAnyOrderExtraKeysIgnoredTokenOptional) {
  auto parsed = AppConfig::from_json(R"({"theme":{"dark":[1,2]},"comfyui_port":1,"llm_server_port":2,
    "orchestrator_port":3,"first_run_complete":false,"wsl_distro":"Debian","outputs_dir":"/o","models_dir":"/m"})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->wsl_distro, "Debian");
  EXPECT_EQ(parsed->comfyui_port, 1);
  EXPECT_FALSE(parsed->hf_token);
}

struct BadFile {
  std::string name, text, error;
};
class AppConfigBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(AppConfigBadFile, FailsWithTheReadersText) {
  auto parsed = AppConfig::from_json(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), GetParam().error);
}

// The prefix before value is 75 characters long, so the error column points at the value's last
// character. For example, "70000" fills columns 76–80 and the error is reported at column 80.
std::string with_port(const std::string& value) {
  return R"({"models_dir":"/m","outputs_dir":"/o","wsl_distro":"U","orchestrator_port":)" + value +
         R"(,"llm_server_port":1,"comfyui_port":2,"first_run_complete":false})";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppConfigBadFile,
    ::testing::Values(
        BadFile{"ByteOrderMark", std::string("\xEF\xBB\xBF") + kFull, "expected value at line 1 column 1"},
        BadFile{"DuplicateField", "{\n  \"wsl_distro\": \"a\",\n  \"wsl_distro\": \"b\"\n}",
                "duplicate field `wsl_distro` at line 3 column 14"},
        BadFile{"MissingField", "{\n  \"models_dir\": \"/m\"\n}", "missing field `outputs_dir` at line 3 column 1"},
        BadFile{"PortTooLarge", with_port("70000"),
                "invalid value: integer `70000`, expected an unsigned 16-bit integer at line 1 column 80"},
        BadFile{"PortNegative", with_port("-1"),
                "invalid value: integer `-1`, expected an unsigned 16-bit integer at line 1 column 77"},
        BadFile{"PortFractional", with_port("9470.5"),
                "invalid type: floating point `9470.5`, expected an unsigned 16-bit integer at line 1 column 81"},
        BadFile{"PortAsText", with_port("\"9470\""),
                "invalid type: a string, expected an unsigned 16-bit integer at line 1 column 81"},
        BadFile{"ArrayTooShort", R"(["/m","/o","U",1,2,3,false])",
                "invalid length 7, expected struct AppConfig with 8 elements at line 1 column 27"},
        BadFile{"ArrayTooLong", R"(["/m","/o","U",1,2,3,false,null,0])",
                "invalid length 9, expected struct AppConfig with 8 elements at line 1 column 33"},
        BadFile{"NotAStruct", "\"config\"", "invalid type: a string, expected struct AppConfig at line 1 column 8"},
        BadFile{"Torn", "{\n  \"models_dir\": \"/m\",\n  \"outp",
                "syntax error while parsing object key - invalid string: missing closing quote; expected string "
                "literal at line 3 column 8"},
        BadFile{"Empty", "",
                "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
                "column 1"}),
    [](const auto& info) { return info.param.name; });

// Unlike the file errors, these texts carry no line or column, and a string's value is quoted
// ("x") where the file reader only says "a string".
struct ArgCase {
  std::string name;
  json arg;
  std::string error;  // empty: accepted
};
class AppConfigArg : public ::testing::TestWithParam<ArgCase> {};

// The error compares directly with a std::string, with no message() call as there is for
// from_json.
TEST_P(AppConfigArg, ReadsTheCommandArgument) {
  auto r = AppConfig::from_command_arg(GetParam().arg);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// The argument cases start from the same eight values as the file, and without drops one key to
// break them.
json full_arg() { return json::parse(kFull); }
json without(const char* key) {
  json j = full_arg();
  j.erase(key);
  return j;
}

// The array must hold exactly eight elements; the last one is the token, which may be null.
INSTANTIATE_TEST_SUITE_P(
    Table, AppConfigArg,
    ::testing::Values(ArgCase{"Object", full_arg(), ""}, ArgCase{"WithoutToken", without("hf_token"), ""},
                      ArgCase{"Array", json::array({"/m", "/o", "U", 1, 2, 3, true, nullptr}), ""},
                      ArgCase{"ArrayOfSeven", json::array({"/m", "/o", "U", 1, 2, 3, true}),
                              "invalid length 7, expected struct AppConfig with 8 elements"},
                      ArgCase{"String", json("x"), "invalid type: string \"x\", expected struct AppConfig"},
                      ArgCase{"Number", json(5), "invalid type: integer `5`, expected struct AppConfig"},
                      ArgCase{"MissingDistro", without("wsl_distro"), "missing field `wsl_distro`"},
                      ArgCase{"BooleanAsText",
                              [] {
                                json j = full_arg();
                                j["first_run_complete"] = "yes";
                                return j;
                              }(),
                              "invalid type: string \"yes\", expected a boolean"},
                      ArgCase{"PortOutOfRange",
                              [] {
                                json j = full_arg();
                                j["comfyui_port"] = 65536;
                                return j;
                              }(),
                              "invalid value: integer `65536`, expected an unsigned 16-bit integer"}),
    [](const auto& info) { return info.param.name; });

// Each key maps to its field's position, the same order the array form uses. Lookup is
// case-sensitive, and an unknown key gives nullopt.
TEST(AppConfigFields, KeysMapToFieldsInOrder) {
  const auto& table = AppConfig::record_table();
  EXPECT_EQ(table.index("models_dir"), 0u);
  EXPECT_EQ(table.index("hf_token"), 7u);
  EXPECT_EQ(table.index("theme"), std::nullopt);
  EXPECT_EQ(table.index("Models_dir"), std::nullopt);
}

// to_json always holds all eight keys and gives null for an absent token, just as the file text
// does.
TEST(AppConfigReply, CompactObjectWithTheEightKeys) {
  json j = windows_config().to_json();
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j["models_dir"], "D:\\tolvanger\\models");
  EXPECT_EQ(j["hf_token"], "hf_secret");
  AppConfig c = windows_config();
  c.hf_token.reset();
  EXPECT_TRUE(c.to_json()["hf_token"].is_null());
}

// save creates the app folder with mode 0700 and the file with 0600, then writes exactly the text
// of to_file_text.
TEST(AppConfigSave, PrivateFolderAndFileReplacedWhole) {
  testing::WslMachine m;
  ASSERT_TRUE(windows_config().save());
  struct stat st {};
  ASSERT_EQ(::stat(m.app_data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(m.config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(m.config_file()), kFull);

  // A failing save leaves the stored file as it was, and no temporary file.
  AppConfig bad = windows_config();
  // A path that is not UTF-8 fails as it does in to_file_text. The folder count of 1 afterwards
  // shows that no temporary file is left beside config.json.
  bad.outputs_dir = std::string("/o/\xFE");
  EXPECT_FALSE(bad.save());
  EXPECT_EQ(read_text(m.config_file()), kFull);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m.app_data()), {}), 1);
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// The token must never reach an error text (and so a log): a syntax fault
// inside its string keeps its position only, and a token standing in a field
// of another type is described without its value.
TEST(AppConfigSecrets, ErrorsNeverQuoteTheToken) {
  // The mixed case makes the search for "SeCrEt" match only the token. The cases are an unclosed
  // string, a control character inside the string, a bare token, the token as a port, the token as
  // a boolean, and a four-element array.
  const std::string token = "hf_SeCrEt123";
  const std::string head = R"({"models_dir":"/m","outputs_dir":"/o","wsl_distro":"U",)";
  for (const std::string& text : {
           head +
               R"("orchestrator_port":1,"llm_server_port":2,"comfyui_port":3,"first_run_complete":false,"hf_token":")" +
               token,
           head +
               R"("orchestrator_port":1,"llm_server_port":2,"comfyui_port":3,"first_run_complete":false,"hf_token":")" +
               token + "\x01\"}",
           head +
               R"("orchestrator_port":1,"llm_server_port":2,"comfyui_port":3,"first_run_complete":false,"hf_token":)" +
               token + "}",
           head + R"("orchestrator_port":")" + token + R"(","llm_server_port":2})",
           head + R"("orchestrator_port":1,"llm_server_port":2,"comfyui_port":3,"first_run_complete":")" + token +
               "\"}",
           std::string(R"(["/m","/o",")") + token + R"(",")" + token + "\"]",
       }) {
    SCOPED_TRACE(text);
    auto parsed = AppConfig::from_json(text);
    ASSERT_FALSE(parsed);
    // full() is checked as well as message(), so whatever the full form adds must be free of the
    // token too.
    EXPECT_EQ(parsed.error().full().find("SeCrEt"), std::string::npos) << parsed.error().full();
    // Each failure must still give its position, so hiding the value does not hide where the fault
    // is.
    EXPECT_NE(parsed.error().message().find(" at line 1 column "), std::string::npos) << parsed.error().message();
  }
  // Here the reader names the type ("a string") but not its value. The 55-character head plus
  // "orchestrator_port": reaches column 75, so the 14-character quoted token ends at column 89.
  auto wrong = AppConfig::from_json(head + R"("orchestrator_port":")" + token + R"("})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: a string, expected an unsigned 16-bit integer at line 1 column 89");
}

// A save cut off by the end of the process leaves its temporary file, which
// may hold the token; the next load or save of that file removes it, but not
// a temporary file that a running save still holds, nor another file's.
TEST(AppConfigSave, LeftoverTemporaryFilesAreRemoved) {
  testing::WslMachine m;
  ASSERT_TRUE(windows_config().save());
  const auto dir = m.app_data();
  // Each file holds a cut-off configuration with a token, dated five minutes back, the way a save
  // ended mid-write would leave it.
  const auto old_file = [&](const std::string& name) {
    const auto p = dir / name;
    std::ofstream(p) << "{\"hf_token\":\"hf_secret\"";
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    return p;
  };
  // The two config.json.tmp files belong to the config file; the setup-state one belongs to
  // another file and must stay.
  const auto stale = old_file("config.json.tmp.Ab12Cd");
  const auto held = old_file("config.json.tmp.Zz99Yy");
  const auto other = old_file("setup-state.json.tmp.Qq11Rr");
  // Holding an exclusive flock on this file stands for a save that is still running.
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // This save must remove stale but skip held, which is locked, and other, which carries another
  // file's prefix.
  ASSERT_TRUE(windows_config().save());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(other));

  ::close(fd);
  // Once the lock is closed, a load alone must remove both held and this fresh leftover.
  const auto again = old_file("config.json.tmp.Ef34Gh");
  EXPECT_TRUE(AppConfig::load());
  EXPECT_FALSE(std::filesystem::exists(again));
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_EQ(read_text(m.config_file()), kFull);
}

// A wsl.exe that never answers, for the list and for the clean-up as root:
// each is ended at its bound and the load goes on with what it has, as when
// the program fails.
TEST(AppConfigLoad, HangingWslExeIsEndedAtItsBound) {
  testing::WslMachine m;
  m.distro("Ubuntu");
  // Each says it has begun, then hangs.
  const auto began = [&](const char* name) {
    // Each script leaves a marker under root before sleeping 1000 s, far past any bound, so a
    // marker proves the call started and was then cut off.
    return "#!/bin/sh\ntouch '" + (m.root / name).string() + "'\nsleep 1000\n";
  };
  m.hook("list-quiet", began("list-began"));
  // root-runner in the machine folder stands in for the clean-up run as root.
  testing::write_executable(m.machine() / "root-runner", began("cleanup-began"));
  // The bounds are scaled to a tenth so that both ends come soon. The load still succeeds, naming
  // Ubuntu.
  auto config = wsl::load_config(timeouts::Limits{}.scaled(0.1));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->wsl_distro, "Ubuntu");
  EXPECT_TRUE(std::filesystem::exists(m.root / "list-began"));
  EXPECT_TRUE(std::filesystem::exists(m.root / "cleanup-began"));
}

// A flood of get_config calls from the page while a load waits on wsl.exe:
// the main thread stays free for other commands, every call is answered, and
// the calls share loads (the one running and one after it) instead of
// starting wsl.exe twice each.
TEST(AppConfigLoad, FloodOfGetConfigCallsSharesLoadsAndLeavesTheMainThreadFree) {
  testing::WslMachine m;
  m.distro("Debian");
  const auto gate = m.root / "gate";
  // The first list waits until the test opens the gate.
  m.hook("list-quiet", "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nprintf 'Debian\\n'\n");
  testing::ShellHarness h;
  register_config_commands(h.table);
  // ping answers 1 at once, so getting its reply shows the main thread is not held by the waiting
  // loads.
  h.table.add<>("ping", shell::RunMode::sync, {}, [](const shell::AppHandle&) -> Result<shell::Json> { return 1; });

  constexpr int kCalls = 500;
  int answered = 0;
  std::vector<std::string> distros;
  for (int i = 0; i < kCalls; ++i) {
    shell::Invocation inv;
    inv.command = "get_config";
    inv.window = "main";
    // The responder posts back to the loop, so answered and distros are only touched on the test
    // thread.
    inv.responder = shell::Responder([&](shell::Reply r) {
      h.loop.post([&, r = std::move(r)] {
        ++answered;
        if (r.ok) distros.push_back(r.value["wsl_distro"].get<std::string>());
      });
    });
    h.loop.post([&h, inv = std::move(inv)]() mutable { h.framework.invoke(std::move(inv)); });
  }
  // Answered while every get_config still waits on the first wsl.exe.
  EXPECT_TRUE(h.call("ping").ok);
  EXPECT_EQ(answered, 0);

  testing::write_text(gate, "");
  ASSERT_TRUE(h.loop.run_until([&] { return answered == kCalls; },
                               std::chrono::steady_clock::now() + testing::ShellHarness::deadline()));
  EXPECT_EQ(distros, std::vector<std::string>(kCalls, "Debian"));
  std::size_t lists = 0;
  for (const auto& call : m.calls()) lists += call == std::vector<std::string>{"--list", "--quiet"};
  // Between one and two list calls are allowed: the one running when the flood came and at most
  // one after it.
  EXPECT_GE(lists, 1u);
  EXPECT_LE(lists, 2u);
}

// Whether process `pid` has ended: it is gone, or a zombie that nobody has
// reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// The page's quick commands after a wsl.exe that never answers (its helper
// holding the output pipe too): the main loop answers other calls while the
// status query waits; the query is answered once its bound has passed, as
// for a wsl.exe that failed; and the program is gone with its helper.
TEST(QuickCommands, AHungWslExeHoldsNeitherTheMainLoopNorTheCommandForGood) {
  testing::WslMachine m;
  const auto helper = m.root / "helper.pid";
  // The hook starts a background sleep, records its id and waits on it, so that helper holds the
  // output pipe too.
  m.hook("version", "#!/bin/sh\nsleep 1000 &\necho $! > '" + helper.string() + "'\nwait\n");
  testing::ShellHarness h;
  // The bounds are scaled to a fifth so that the status query gives up soon.
  register_config_commands(h.table, timeouts::Limits{}.scaled(0.2));
  h.send("check_wsl_status");
  // Waiting for the helper's id file ensures the status query is stuck before the other call is
  // made.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(helper); }));
  EXPECT_TRUE(h.call("plugin:app|version").ok);
  EXPECT_TRUE(h.answered.empty());
  EXPECT_TRUE(h.wait_for_answers(1));
  // After its bound the query answers as for a wsl.exe that failed: not installed, no version, no
  // distributions, no GPU.
  EXPECT_EQ(h.answered,
            std::vector<std::string>{
                R"(check_wsl_status={"installed":false,"version":null,"distros":[],"gpu_accessible":false})"});
  const pid_t pid = std::stoi(read_text(helper));
  // The helper must end as well as wsl.exe, or it would hold the pipe and outlive the test.
  EXPECT_TRUE(testing::eventually([&] { return ended(pid); }));
  // Only --version was asked, so the query stops there when the version call fails.
  EXPECT_EQ(m.calls(), std::vector<std::vector<std::string>>{{"--version"}});
}

// A save called while a load waits on wsl.exe waits for it in turn, as on the
// main thread: the load's own save of the distribution it found comes first,
// and the configuration the page saved is what stays.
TEST(QuickCommands, ASaveCalledDuringALoadComesAfterItAndIsKept) {
  testing::WslMachine m;
  m.distro("Debian");
  const auto began = m.root / "began", gate = m.root / "gate";
  // The hook marks that the list began, then waits for the gate before naming Debian.
  m.hook("list-quiet", "#!/bin/sh\ntouch '" + began.string() + "'\nwhile [ ! -e '" + gate.string() +
                           "' ]; do sleep 0.01; done\nprintf 'Debian\\n'\n");
  testing::ShellHarness h;
  register_config_commands(h.table);
  AppConfig page = windows_config();
  page.wsl_distro = "Ubuntu";
  h.send("get_config");
  // Waiting for began makes sure the save arrives while the load is still waiting.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(began); }));
  // The page saves a configuration naming Ubuntu, which differs from the Debian the load will find
  // and save.
  h.send("save_config", shell::Json{{"config", page.to_json()}});
  EXPECT_TRUE(h.call("plugin:app|version").ok);
  EXPECT_TRUE(h.answered.empty());
  testing::write_text(gate, "");
  ASSERT_TRUE(h.wait_for_answers(2));
  ASSERT_EQ(h.answered.size(), 2u);
  // get_config is answered first, with Debian; save_config is answered after it, with null.
  EXPECT_TRUE(h.answered[0].starts_with(R"(get_config={"models_dir":)")) << h.answered[0];
  EXPECT_NE(h.answered[0].find(R"("wsl_distro":"Debian")"), std::string::npos) << h.answered[0];
  EXPECT_EQ(h.answered[1], "save_config=null");
  auto stored = AppConfig::from_json(read_text(m.config_file()));
  ASSERT_TRUE(stored) << stored.error().message();
  // The stored file equals the page's configuration, so the page's save ran after the load's own
  // save and overwrote it.
  EXPECT_EQ(*stored, page);
}

}  // namespace
}  // namespace tv
