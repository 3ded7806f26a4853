// The page protocol: how every text from a page is read, what is answered,
// and where answers go once their page has left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/shell/bridge_bytes.hpp"
#include "desktop/shell/wire.hpp"
#include "support/shell_harness.hpp"

namespace {

using tv::Result;
using tv::shell::AppHandle;
using tv::shell::Json;
using tv::shell::RunMode;
namespace wire = tv::shell::wire;

// decode_call sorts every text into exactly one outcome. A Call carries id, command and arguments.
// A Refusal has a usable unsigned 64-bit id, so its error can still be answered. Unreadable has no
// id to answer to and is dropped.
TEST(Wire, EveryTextFromThePageIsReadOneWay) {
  enum Outcome { call, refused, dropped };
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
    // Rows that are dropped leave id, detail and args at these defaults, which are never compared.
    std::uint64_t id = 0;
    std::string detail;  // the command for a call, the error for a refusal
    Json args = Json::object();
  };
  // Two hundred nested arrays, deeper than the decoder's nesting limit allows, giving kTooDeep.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"a call", R"({"id":7,"cmd":"get_config","args":{"a":1}})", call, 7, "get_config", Json{{"a", 1}}},
      {"args left out", R"({"id":1,"cmd":"get_config"})", call, 1, "get_config"},
      {"args of another type pass to the command", R"({"id":1,"cmd":"x","args":[1]})", call, 1, "x", Json::array({1})},
      {"largest id", R"({"id":18446744073709551615,"cmd":"x"})", call, 18446744073709551615ULL, "x"},
      {"a surrogate pair stays", R"({"id":2,"cmd":"x","args":{"p":"\ud83d\ude00"}})", call, 2, "x",
       Json{{"p", "\xF0\x9F\x98\x80"}}},
      {"a lone high surrogate reads as U+FFFD", R"({"id":3,"cmd":"x","args":{"p":"a\ud800b"}})", call, 3, "x",
       Json{{"p",
             "a\xEF\xBF\xBD"
             "b"}}},
      {"a lone low surrogate reads as U+FFFD", R"({"id":3,"cmd":"x","args":{"p":"\udc00"}})", call, 3, "x",
       Json{{"p", "\xEF\xBF\xBD"}}},
      {"a high surrogate at the end of a string", R"({"id":3,"cmd":"x","args":{"p":"\ud800","q":"\ud800\u0041"}})",
       call, 3, "x",
       Json{{"p", "\xEF\xBF\xBD"},
            {"q",
             "\xEF\xBF\xBD"
             "A"}}},
      {"a surrogate in a key", R"({"id":3,"cmd":"x","args":{"\udfff":1}})", call, 3, "x", Json{{"\xEF\xBF\xBD", 1}}},
      {"an escaped backslash before u is no escape", R"({"id":3,"cmd":"x","args":{"p":"\\ud800"}})", call, 3, "x",
       Json{{"p", "\\ud800"}}},
      {"an escaped quote keeps the string open", R"({"id":3,"cmd":"x","args":{"p":"\"\ud800"}})", call, 3, "x",
       Json{{"p", "\"\xEF\xBF\xBD"}}},
      {"no command", R"({"id":4})", refused, 4, std::string(wire::kNoCommand)},
      {"a command that is not text", R"({"id":4,"cmd":5})", refused, 4, std::string(wire::kNoCommand)},
      {"bytes that are not base64", R"({"id":5,"cmd":"x","bytes":"%%"})", refused, 5, tv::shell::kBadBytesPayload},
      {"bytes that are not text", R"({"id":5,"cmd":"x","bytes":[1]})", refused, 5, tv::shell::kBadBytesPayload},
      {"arguments nested too deeply", R"({"id":6,"cmd":"x","args":)" + deep + "}", refused, 6,
       std::string(wire::kTooDeep)},
      {"not JSON", "{\"id\":1,", dropped},
      {"empty", "", dropped},
      {"not an object", "[1,2]", dropped},
      {"no id", R"({"cmd":"x"})", dropped},
      {"an id that is text", R"({"id":"1","cmd":"x"})", dropped},
      {"a negative id", R"({"id":-1,"cmd":"x"})", dropped},
      {"a fractional id", R"({"id":1.5,"cmd":"x"})", dropped},
      {"invalid UTF-8", "{\"id\":1,\"cmd\":\"\xff\"}", dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is checked for its own outcome. A wrong alternative stops that row at the null
    // check.
    wire::Incoming in = wire::decode_call(c.text);
    switch (c.outcome) {
      case call: {
        auto* got = std::get_if<wire::Call>(&in);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->id, c.id);
        EXPECT_EQ(got->command, c.detail);
        EXPECT_EQ(std::get<Json>(got->args), c.args);
        break;
      }
      case refused: {
        auto* got = std::get_if<wire::Refusal>(&in);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->id, c.id);
        EXPECT_EQ(got->error, c.detail);
        break;
      }
      case dropped: EXPECT_TRUE(std::holds_alternative<wire::Unreadable>(in)); break;
    }
  }
  // A "bytes" field is base64 and replaces the JSON arguments with raw bytes: "AQID" decodes to 1,
  // 2, 3.
  auto bytes = wire::decode_call(R"({"id":9,"cmd":"x","bytes":"AQID"})");
  ASSERT_TRUE(std::holds_alternative<wire::Call>(bytes));
  EXPECT_EQ(std::get<tv::shell::Bytes>(std::get<wire::Call>(bytes).args), (tv::shell::Bytes{1, 2, 3}));
}

// Reply values keep the key order they were given ("b" before "a"). Error text is escaped as a
// JSON string, and an invalid byte in an event payload is replaced with U+FFFD rather than
// failing. encode_events wraps already-encoded event texts in one array and puts an ack, when
// given, after it.
TEST(Wire, TextsForThePageAreJsonWithBrokenTextReplaced) {
  EXPECT_EQ(wire::encode_reply(3, {true, Json{{"b", 1}, {"a", 2}}, {}}), R"({"id":3,"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(wire::encode_reply(4, {false, nullptr, "bad \"x\""}), R"({"id":4,"ok":false,"error":"bad \"x\""})");
  EXPECT_EQ(wire::encode_event("setup-step-output", Json{{"line", "a\xff"}}),
            R"({"event":"setup-step-output","payload":{"line":"a)"
            "\xEF\xBF\xBD"
            R"("}})");
  EXPECT_EQ(wire::encode_channel(12, Json{{"event", "Finished"}}), R"({"channel":12,"message":{"event":"Finished"}})");
  const std::vector<std::string> events = {wire::encode_event("a", 1), wire::encode_event("b", Json{{"x", "y"}})};
  EXPECT_EQ(wire::encode_events(events), R"({"events":[{"event":"a","payload":1},{"event":"b","payload":{"x":"y"}}]})");
  EXPECT_EQ(wire::encode_events({}), R"({"events":[]})");
  EXPECT_EQ(wire::encode_events(events, 7),
            R"({"events":[{"event":"a","payload":1},{"event":"b","payload":{"x":"y"}}],"ack":7})");
  // Strings written by hand come out as the JSON library writes them.
  for (std::string text : {std::string("plain"), std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f"),
                           std::string("\xc3\xa9t\xc3\xa9"), std::string("bad \xff byte"), std::string()}) {
    std::string out;
    wire::append_json_string(out, text);
    EXPECT_EQ(out, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
    EXPECT_EQ(wire::encode_event_text("e", R"({"a":)" + out + "}"), wire::encode_event("e", Json{{"a", text}}));
  }
}

// The page's acknowledgement of a batch is the one exact form its bridge
// writes; anything else (a call above all) is none.
TEST(Wire, OnlyThePagesAcknowledgementReadsAsOne) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ack;
  };
  const Case cases[] = {
      {R"({"ack":0})", 0},
      {R"({"ack":12})", 12},
      {R"({"ack":18446744073709551615})", UINT64_MAX},
      {R"({"ack":18446744073709551616})", std::nullopt},
      {R"({"ack":-1})", std::nullopt},
      {R"({"ack":1.5})", std::nullopt},
      {R"({"ack":"3"})", std::nullopt},
      {R"({"ack":})", std::nullopt},
      {R"({"ack":3,"id":1})", std::nullopt},
      {R"({"id":1,"cmd":"get_config"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::decode_ack(c.text), c.ack) << c.text;
}

// A page whose texts are kept, as a window or a connection would send them.
struct KeptPage {
  // Every text the lease sends lands in this object's vector, whatever its frame kind.
  std::vector<std::string> texts;
  std::shared_ptr<tv::shell::LeasedPage> lease =
      std::make_shared<tv::shell::LeasedPage>([this](tv::shell::Frame, std::string t) { texts.push_back(t); });
};

class Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    // An async command that returns its one "text" argument unchanged.
    h.table.add<std::string>("echo", RunMode::async, {"text"},
                             [](const AppHandle&, std::string t) -> Result<Json> { return t; });
  }
  // Runs the main loop until `page` has `n` texts.
  void wait_for(const KeptPage& page, std::size_t n) {
    // Fails the test if `n` texts have not arrived by the harness deadline.
    ASSERT_TRUE(h.loop.run_until([&] { return page.texts.size() >= n; },
                                 std::chrono::steady_clock::now() + tv::testing::ShellHarness::deadline()));
  }
  tv::testing::ShellHarness h;
};

// Id 1's lone surrogate is repaired on the way in and echoed back. Id 2 has no command and is
// answered with an error. The text with no id is dropped without any answer. Id 3 names no
// registered command. Exactly three texts arrive, so the dropped text produced none.
TEST_F(Receive, EveryCallWithAnIdIsAnsweredOnceThroughItsPage) {
  KeptPage page;
  h.framework.receive(R"({"id":1,"cmd":"echo","args":{"text":"x\ud800"}})", "main", page.lease);
  wait_for(page, 1);
  h.framework.receive(R"({"id":2})", "main", page.lease);
  wait_for(page, 2);
  h.framework.receive(R"({"cmd":"echo"})", "main", page.lease);
  h.framework.receive(R"({"id":3,"cmd":"nope"})", "main", page.lease);
  wait_for(page, 3);
  EXPECT_EQ(page.texts, (std::vector<std::string>{
                            R"({"id":1,"ok":true,"value":"x)"
                            "\xEF\xBF\xBD"
                            R"("})",
                            R"({"id":2,"ok":false,"error":"invalid message: the command name must be a string"})",
                            R"({"id":3,"ok":false,"error":"Command nope not found"})",
                        }));
}

// A record the page passes as an argument.
struct Named {
  std::string name;
  // Reads the JSON key "name" into the member. This is the table the record reader uses when
  // "named" takes a Named argument.
  static const tv::json_record::Table<Named>& record_table() {
    static const tv::json_record::Table<Named> t("Named", {{"name", tv::json_record::member(&Named::name)}});
    return t;
  }
};

// A key the page gives twice is refused as a record file's field given twice
// is, at the top and inside a record; a key no command reads stays ignored.
TEST_F(Receive, AnArgumentGivenTwiceIsRefused) {
  // A sync command taking a Named record under the argument "value".
  h.table.add<Named>("named", RunMode::sync, {"value"},
                     [](const AppHandle&, Named n) -> Result<Json> { return n.name; });
  KeptPage page;
  h.framework.receive(R"({"id":1,"cmd":"echo","args":{"text":"a","text":"b"}})", "main", page.lease);
  h.framework.receive(R"({"id":2,"cmd":"named","args":{"value":{"name":"a","name":"b"}}})", "main", page.lease);
  h.framework.receive(R"({"id":3,"cmd":"named","args":{"value":{"name":"a","x":1,"x":2},"y":1,"y":2}})", "main",
                      page.lease);
  wait_for(page, 3);
  // echo is async and named is sync, so the answers can arrive in either order. Sorting makes the
  // comparison independent of it.
  std::ranges::sort(page.texts);
  EXPECT_EQ(page.texts,
            (std::vector<std::string>{
                R"({"id":1,"ok":false,"error":"invalid args `text` for command `echo`: duplicate field `text`"})",
                R"({"id":2,"ok":false,"error":"invalid args `value` for command `named`: duplicate field `name`"})",
                R"({"id":3,"ok":true,"value":"a"})",
            }));
}

// The slow command spins until released. The page is destroyed while its call is still running, so
// its answer has nowhere to go.
TEST_F(Receive, AnAnswerAfterThePageLeftIsDropped) {
  std::atomic<bool> release{false};
  h.table.add<>("slow", RunMode::async, {}, [&](const AppHandle&) -> Result<Json> {
    while (!release) std::this_thread::yield();
    return "late";
  });
  auto gone = std::make_unique<KeptPage>();
  h.framework.receive(R"({"id":1,"cmd":"slow"})", "main", gone->lease);
  gone.reset();
  release = true;
  // The answer reaches the loop, finds no page and is dropped; the next
  // call's answer on a live page comes after it.
  KeptPage live;
  h.framework.receive(R"({"id":2,"cmd":"echo","args":{"text":"after"}})", "main", live.lease);
  wait_for(live, 1);
  EXPECT_EQ(live.texts, std::vector<std::string>{R"({"id":2,"ok":true,"value":"after"})"});
}

// The string is 1 << 20 = 1048576 characters, far past any small-string buffer, so it lives on the
// heap. Seeing the same buffer address inside the command shows the arguments reached it by moves,
// with no copy.
TEST_F(Receive, ArgumentsAreMovedIntoTheCommandNotCopied) {
  const std::string* seen = nullptr;
  h.table.add<Json>("keep", RunMode::sync, {"blob"}, [&](const AppHandle&, Json blob) -> Result<Json> {
    seen = blob.get_ptr<const std::string*>();
    return nullptr;
  });
  Json args = {{"blob", std::string(1 << 20, 'x')}};
  const std::string* sent = args["blob"].get_ptr<const std::string*>();
  ASSERT_TRUE(h.call("keep", std::move(args)).ok);
  EXPECT_EQ(seen, sent);
}

// Where each registered command runs. A command that blocks (a scan, an
// uninstall, a folder size) or waits for a program (wsl.exe, reg, the
// system's opener) must never run on the main thread; a new command is
// added here with the mode it needs.
TEST(RunModes, EveryRegisteredCommandRunsWhereItShould) {
  // The complete table of registered commands and their run modes. Mode names are used as they
  // stand.
  const std::map<std::string, RunMode> expected = {
      {"get_config", RunMode::serial_shared},
      {"save_config", RunMode::serial},
      {"complete_setup", RunMode::serial},
      {"open_directory", RunMode::serial},
      {"check_wsl_status", RunMode::serial},
      {"get_setup_state", RunMode::async},
      {"check_all_setup_steps", RunMode::async},
      {"set_setup_user_config", RunMode::async},
      {"run_setup_step", RunMode::async},
      {"reset_setup_step", RunMode::async},
      {"restart_computer", RunMode::serial},
      {"check_resume_after_restart", RunMode::serial},
      {"has_setup_in_progress", RunMode::serial},
      {"reset_setup", RunMode::serial},
      {"list_models", RunMode::async},
      {"delete_model", RunMode::async},
      {"get_model_wsl_path", RunMode::async},
      {"import_model", RunMode::async},
      {"scan_model_folders", RunMode::async},
      {"detect_checkpoint_type", RunMode::async},
      {"detect_lora_type", RunMode::async},
      {"detect_hardware", RunMode::sync},
      {"get_capabilities", RunMode::sync},
      {"get_recommendations", RunMode::sync},
      {"scan_system", RunMode::blocking},
      {"get_scan_result", RunMode::sync},
      {"uninstall_tolvanger", RunMode::blocking},
      {"get_models_size", RunMode::blocking},
      {"start_orchestrator", RunMode::async},
      {"get_orchestrator_status", RunMode::async},
      {"start_llm_server", RunMode::async},
      {"stop_llm_server", RunMode::async},
      {"start_comfyui", RunMode::async},
      {"stop_comfyui", RunMode::async},
      {"check_llm_health", RunMode::async},
      {"check_comfyui_health", RunMode::async},
      {"send_chat_message", RunMode::async},
      {"generate_image", RunMode::async},
      {"generate_video", RunMode::async},
      {"get_image_model_defaults", RunMode::sync},
      {"sync_comfyui_outputs", RunMode::async},
      {"delete_output", RunMode::async},
      {"list_lora_files", RunMode::async},
      {"clear_comfyui_queue", RunMode::async},
      {"search_hf_models", RunMode::async},
      {"get_hf_model_detail", RunMode::async},
      {"list_hf_model_files", RunMode::async},
      {"download_model", RunMode::async},
      {"cancel_download", RunMode::async},
      {"plugin:app|version", RunMode::sync},
      {"plugin:app|name", RunMode::sync},
      {"plugin:app|identifier", RunMode::sync},
      {"plugin:shell|open", RunMode::async},
      {"plugin:dialog|open", RunMode::sync},
      {"plugin:dialog|save", RunMode::sync},
      {"plugin:dialog|message", RunMode::sync},
      {"plugin:dialog|ask", RunMode::sync},
      {"plugin:dialog|confirm", RunMode::sync},
      {"plugin:updater|check", RunMode::async},
      {"plugin:updater|download", RunMode::async},
      {"plugin:updater|download_and_install", RunMode::async},
      {"plugin:updater|install", RunMode::async},
      {"plugin:process|exit", RunMode::sync},
      {"plugin:process|restart", RunMode::sync},
  };
  tv::shell::QueueLoop loop;
  tv::testing::RecordingHost host;
  // The full application built from a default context over a queue loop and a recording host, with
  // no real window.
  auto app = tv::make_application(tv::shell::build_app_context({}), loop, host);
  std::vector<std::string> listed;
  for (const auto& [name, mode] : expected) listed.push_back(name);
  std::sort(listed.begin(), listed.end());
  // The registered names, compared as a sorted list, must equal this table exactly, so a command
  // added or removed without updating the table fails here.
  EXPECT_EQ(app->commands.names(), listed) << "a command is registered without a run mode here, or is missing";
  // Then each command's registered mode must match the one listed.
  for (const auto& [name, mode] : expected) EXPECT_EQ(app->commands.mode_of(name), mode) << name;
}

}  // namespace
