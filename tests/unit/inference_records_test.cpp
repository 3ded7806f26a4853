// The records of the backend control and the chat: the service's status and
// start replies as the desktop reads them, the bodies it writes, the chat
// argument, and the chat stream read piece by piece.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/inference/backend.hpp"
#include "core/inference/llm.hpp"
#include "core/inference/sse.hpp"
#include "support/deep_json.hpp"

namespace tv::inference {
namespace {

// ---------------------------------------------------------------------------
// The status reply.

struct StatusCase {
  const char* name;
  std::string body;
  std::optional<std::string> written;  // the command's JSON; none: the reply does not parse
};

// These fragments show that a null pid, model or GPU field is written as null rather than left
// out. kNoGpu is a tail, closing brace included, appended right after the backends array and a
// comma.
const std::string kLlmNull = R"({"name":"llm","running":false,"pid":null,"port":9471,"loaded_model":null})";
const std::string kComfyNull = R"({"name":"comfyui","running":false,"pid":null,"port":9472,"loaded_model":null})";
const std::string kNoGpu = R"("gpu_name":null,"gpu_memory_used_mb":null,"gpu_memory_total_mb":null})";

class StatusBody : public ::testing::TestWithParam<StatusCase> {};

// A case with no written form must fail to parse; the streamed dump runs only when that
// expectation fails, that is only when r holds a record.
TEST_P(StatusBody, ReadsAsTheCommandAnswersIt) {
  const auto& c = GetParam();
  auto r = OrchestratorStatus::parse(c.body);
  if (!c.written) {
    EXPECT_FALSE(r) << r->to_json().dump();
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  // Comparing the re-serialised text pins both the key order the command writes and which fields
  // survive.
  EXPECT_EQ(r->to_json().dump(), *c.written);
}

// The first case round-trips unchanged; the second drops unknown top-level and backend keys yet
// keeps a third backend; the array form is read by position. Refused: a repeated key at either
// level, a negative pid, a port of 70000 or given as text, a fractional memory size, a missing
// backends list, the service's error reply, cut-off or trailing text, and an empty body.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusBody,
    ::testing::Values(
        StatusCase{"ServiceShape",
                   R"({"healthy":true,"backends":[{"name":"llm","running":true,"pid":4242,"port":9471,)"
                   R"("loaded_model":"/m/a.gguf"},)" +
                       kComfyNull + R"(],"gpu_name":"RTX 4070","gpu_memory_used_mb":1234,"gpu_memory_total_mb":12282})",
                   R"({"healthy":true,"backends":[{"name":"llm","running":true,"pid":4242,"port":9471,)"
                   R"("loaded_model":"/m/a.gguf"},)" +
                       kComfyNull +
                       R"(],"gpu_name":"RTX 4070","gpu_memory_used_mb":1234,"gpu_memory_total_mb":12282})"},
        StatusCase{"ThirdBackendAndExtraKeysDropped",
                   R"({"version":2,"healthy":true,"backends":[)" + kLlmNull + "," + kComfyNull +
                       R"(,{"name":"tts","running":true,"pid":7,"port":9473,"loaded_model":null,"uptime":5}],)"
                       R"("extra":{"deep":[1,2]},"gpu_name":null})",
                   R"({"healthy":true,"backends":[)" + kLlmNull + "," + kComfyNull +
                       R"(,{"name":"tts","running":true,"pid":7,"port":9473,"loaded_model":null}],)" + kNoGpu},
        StatusCase{"ArrayForms", R"([false,[["llm",false,null,9471,null]],"GPU",1,2])",
                   R"({"healthy":false,"backends":[)" + kLlmNull +
                       R"(],"gpu_name":"GPU","gpu_memory_used_mb":1,"gpu_memory_total_mb":2})"},
        StatusCase{"OptionalsNullOrMissing",
                   R"({"healthy":true,"backends":[{"name":"llm","running":false,"port":9471}],)"
                   R"("gpu_name":null,"gpu_memory_used_mb":null})",
                   R"({"healthy":true,"backends":[)" + kLlmNull + "]," + kNoGpu},
        StatusCase{"DuplicateKey", R"({"healthy":true,"healthy":false,"backends":[]})", std::nullopt},
        StatusCase{"DuplicateKeyInABackend",
                   R"({"healthy":true,"backends":[{"name":"llm","running":false,"port":1,"port":2}]})", std::nullopt},
        StatusCase{"NegativePid", R"({"healthy":true,"backends":[{"name":"llm","running":true,"pid":-1,"port":9471}]})",
                   std::nullopt},
        StatusCase{"PortOutOfRange", R"({"healthy":true,"backends":[{"name":"llm","running":false,"port":70000}]})",
                   std::nullopt},
        StatusCase{"PortAsText", R"({"healthy":true,"backends":[{"name":"llm","running":false,"port":"9471"}]})",
                   std::nullopt},
        StatusCase{"GpuMemoryFraction", R"({"healthy":true,"backends":[],"gpu_memory_used_mb":1.5})", std::nullopt},
        StatusCase{"BackendsMissing", R"({"healthy":true})", std::nullopt},
        StatusCase{"ServiceErrorReply", R"({"detail":"Not Found"})", std::nullopt},
        StatusCase{"CutOff", R"({"healthy":true,"backends":[)", std::nullopt},
        StatusCase{"TrailingText", R"({"healthy":true,"backends":[]} x)", std::nullopt},
        StatusCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A null pid parses to an empty optional; a port of 70000, the service's detail reply and plain
// text are refused.
TEST(StartReply, StatusIsReadAndAnErrorReplyDoesNotParse) {
  auto started = StartResponse::parse(R"({"status":"started","pid":31,"port":9471})");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, "started");
  EXPECT_EQ(started->pid, 31u);
  EXPECT_EQ(started->port, 9471);
  auto running = StartResponse::parse(R"({"status":"already_running","pid":null,"port":null})");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "already_running");
  EXPECT_FALSE(running->pid);
  for (const char* bad :
       {R"({"detail":"Model file not found: /x"})", R"({"status":"started","port":70000})", "Internal Server Error"})
    EXPECT_FALSE(StartResponse::parse(bad)) << bad;
}

// Keys come out in a fixed order with gpu_layers -1 in both cases; context_size falls back to 4096
// when unset, api_key is written only when given, and in the path the quotes are escaped while é
// stays raw UTF-8.
TEST(StartLlmBody, KeysInOrderWithTheFixedLayerCount) {
  EXPECT_EQ((StartLlmRequest{.model_path = "/m/\"q\" é.gguf", .context_size = 8192}).to_body(),
            R"({"model_path":"/m/\"q\" é.gguf","context_size":8192,"gpu_layers":-1})");
  EXPECT_EQ((StartLlmRequest{.model_path = "/m/a.gguf", .api_key = "k1"}).to_body(),
            R"({"model_path":"/m/a.gguf","context_size":4096,"gpu_layers":-1,"api_key":"k1"})");
}

// ---------------------------------------------------------------------------
// The chat argument and the request body.

struct ParamsCase {
  const char* name;
  Json arg;
  std::string expected;  // the body, or (for a refused argument) a part of the reason
  // When set, from_arg must fail and expected is searched for in its error text rather than
  // compared whole.
  bool refused = false;
};

class ChatArgument : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ChatArgument, GivesTheBodyOrTheReason) {
  const auto& c = GetParam();
  auto p = ChatParams::from_arg(c.arg);
  if (c.refused) {
    // The body is built only when the assertion fails, which means p holds a value.
    ASSERT_FALSE(p) << chat_request_body(*p);
    EXPECT_NE(p.error().find(c.expected), std::string::npos) << p.error();
    return;
  }
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(chat_request_body(*p), c.expected);
}

const Json kHi = Json::array({Json{{"role", "user"}, {"content", "hi"}}});

// A system prompt of spaces is still sent, first in messages, while an empty one, nulls and
// unknown keys are left out; model always appears, empty by default. Messages may be records,
// extra keys dropped, or [role, content] pairs. 1e39 is beyond float range and written as null;
// the whole number 1 is written 1.0. A four-element array is refused. 4294967296 is 2^32, one past
// the largest unsigned 32-bit value; it, -1 and 2048.5 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatArgument,
    ::testing::Values(
        ParamsCase{"ScreenDefaults",
                   Json{{"messages", kHi}, {"system_prompt", "  "}, {"temperature", 0.7}, {"max_tokens", 2048}},
                   R"({"model":"","messages":[{"role":"system","content":"  "},{"role":"user","content":"hi"}],)"
                   R"("temperature":0.7,"max_tokens":2048,"stream":true})"},
        ParamsCase{
            "AbsentAndNullLeftOut",
            Json{
                {"messages", kHi}, {"model", nullptr}, {"temperature", nullptr}, {"system_prompt", ""}, {"unknown", 1}},
            R"({"model":"","messages":[{"role":"user","content":"hi"}],"stream":true})"},
        ParamsCase{"ModelAndConversationInOrder",
                   Json{{"model", "m"},
                        {"messages", Json::array({Json{{"content", "a"}, {"role", "user"}, {"x", 1}},
                                                  Json::array({"assistant", "b"})})}},
                   R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],)"
                   R"("stream":true})"},
        ParamsCase{"NoMessagesAtAll", Json{{"messages", Json::array()}, {"system_prompt", "Be brief."}},
                   R"({"model":"","messages":[{"role":"system","content":"Be brief."}],"stream":true})"},
        ParamsCase{"TemperatureNotFiniteAsFloat", Json{{"messages", Json::array()}, {"temperature", 1e39}},
                   R"({"model":"","messages":[],"temperature":null,"stream":true})"},
        ParamsCase{"TemperatureWholeNumber", Json{{"messages", Json::array()}, {"temperature", 1}},
                   R"({"model":"","messages":[],"temperature":1.0,"stream":true})"},
        ParamsCase{"ArrayForm", Json::parse(R"([[["user","hi"]],null,0.1,0,null])"),
                   R"({"model":"","messages":[{"role":"user","content":"hi"}],"temperature":0.1,"max_tokens":0,)"
                   R"("stream":true})"},
        ParamsCase{"MessagesMissing", Json{{"model", "m"}}, "missing field `messages`", true},
        ParamsCase{"MaxTokensFraction", Json{{"messages", kHi}, {"max_tokens", 2048.5}}, "2048.5", true},
        ParamsCase{"MaxTokensNegative", Json{{"messages", kHi}, {"max_tokens", -1}}, "-1", true},
        ParamsCase{"MaxTokensTooLarge", Json{{"messages", kHi}, {"max_tokens", 4294967296}}, "4294967296", true},
        ParamsCase{"TemperatureText", Json{{"messages", kHi}, {"temperature", "warm"}}, "warm", true},
        ParamsCase{"MessageWithoutContent", Json{{"messages", Json::array({Json{{"role", "user"}}})}},
                   "missing field `content`", true},
        ParamsCase{"ArrayOfFour", Json::parse(R"([[],null,null,null])"), "invalid length 4", true},
        ParamsCase{"NotARecord", Json("hi"), "invalid type", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The stream, fed in the pieces given.

struct StreamCase {
  const char* name;
  std::vector<std::string> pieces;
  // The contents handed to the callback, in order; an empty string counts as one.
  std::vector<std::string> deltas;
  bool ended = false;                // "[DONE]" or an error line stopped the reading
  std::optional<std::string> error;  // the error line's text
};

class ChatStream : public ::testing::TestWithParam<StreamCase> {};

// feed returns false once the reader has stopped, and the loop then stops feeding, so later pieces
// are never seen.
TEST_P(ChatStream, HandsOnTheDeltasOfCompleteLines) {
  const auto& c = GetParam();
  std::vector<std::string> deltas;
  ChatStreamReader reader([&](std::string d) { deltas.push_back(std::move(d)); });
  bool ended = false;
  for (const auto& p : c.pieces)
    if (!reader.feed(p)) {
      ended = true;
      break;
    }
  // A last line without a line ending is never handled; after [DONE], even one split across
  // pieces, nothing more is delivered; an error line ends reading with "Chat server error", its
  // code and message; a bare error body with no data prefix yields nothing and does not end
  // reading; a too-deep line is dropped and the next one still read.
  EXPECT_EQ(deltas, c.deltas);
  EXPECT_EQ(ended, c.ended);
  EXPECT_EQ(reader.error(), c.error);
}

// The content JSON is pasted in unquoted, so callers pass a quoted string or other raw JSON; no
// line ending is added.
std::string data(const std::string& content_json) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":)" + content_json + R"(},"finish_reason":null}]})";
}

// The pad nests depth objects, 200000 in the cases, enough that the line is dropped and later
// lines are still read.
std::string deep_chunk(std::size_t depth) {
  return R"(data: {"choices":[{"delta":{"content":"deep"}}],"pad":)" + testing::deep_object(depth) + "}";
}

// `total` bytes of one line without its line feed, as pieces of 1 MiB.
std::vector<std::string> long_line(std::size_t total) {
  std::vector<std::string> pieces;
  // data("\"\"") is the length of a line with empty content, so the filler is total minus that and
  // the whole line is exactly total bytes; total must be at least that length.
  std::string line = data('"' + std::string(total - data("\"\"").size(), 'a') + '"');
  for (std::size_t at = 0; at < line.size(); at += limits::MiB) pieces.push_back(line.substr(at, limits::MiB));
  return pieces;
}

// The text cut into pieces just before the first byte of `at` (and the rest).
std::vector<std::string> cut_before(const std::string& text, const std::string& at) {
  // For "lo\"" in the Hello case the first piece ends with "Hel", so the reader must hold the
  // partial line until the rest arrives.
  const auto k = text.find(at);
  return {text.substr(0, k), text.substr(k)};
}

// In the server's own shape a role-only delta with null content, the finish chunk and the usage
// chunk give nothing; only "Hel" and "lo" pass. Splits inside a line, between the two bytes of é,
// and between CR and LF must all be joined before decoding. The byte FF becomes EF BF BD, the
// UTF-8 of U+FFFD. "data:" without a blank, non-text content, comment, event, id and retry fields,
// non-JSON data and text after the JSON yield nothing; empty content still yields one delta.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatStream,
    ::testing::Values(
        StreamCase{"ServerShape",
                   {R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":null}}]})"
                    "\n\n" +
                    data(R"("Hel")") + "\n\n" + data(R"("lo")") + "\n\n" +
                    R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"timings":{}})"
                    "\n\n" +
                    R"(data: {"choices":[],"usage":{"total_tokens":3}})"
                    "\n\ndata: [DONE]\n\n"},
                   {"Hel", "lo"},
                   true},
        StreamCase{
            "SplitInsideALine", cut_before(data(R"("Hello")") + "\n" + data(R"("!")") + "\n", "lo\""), {"Hello", "!"}},
        StreamCase{"SplitInsideACharacter", cut_before(data("\"caf\xC3\xA9\"") + "\n", "\xA9"), {"caf\xC3\xA9"}},
        StreamCase{"SplitBetweenCarriageReturnAndLineFeed",
                   {data(R"("a")") + "\r", "\n" + data(R"("b")") + "\r\n"},
                   {"a", "b"}},
        StreamCase{"InvalidBytesReplaced", {data("\"x\xFFy\"") + "\n"}, {"x\xEF\xBF\xBDy"}},
        StreamCase{"DataWithoutTheBlankDropped",
                   {R"(data:{"choices":[{"delta":{"content":"no"}}]})"
                    "\n" +
                    data(R"("yes")") + "\n"},
                   {"yes"}},
        StreamCase{"EmptyContentCounts", {data(R"("")") + "\n"}, {""}},
        StreamCase{"ContentNullOrNotText", {data("null") + "\n" + data("5") + "\n" + data(R"({"a":1})") + "\n"}, {}},
        StreamCase{"CommentsEventsAndIdsDropped",
                   {": keep-alive\nevent: message\nid: 7\nretry: 10\n\n" + data(R"("x")") + "\n"},
                   {"x"}},
        StreamCase{"NoJsonOrTextAfterIt", {"data: not json\n" + data(R"("a")") + " tail\n"}, {}},
        StreamCase{"UnterminatedLastLineNotHandled", {data(R"("a")") + "\n" + data(R"("b")")}, {"a"}},
        StreamCase{"NothingAfterDone",
                   {data(R"("a")") + "\ndata: [DONE]\n" + data(R"("b")") + "\n", data("\"c\"\n")},
                   {"a"},
                   true},
        StreamCase{"DoneSplitAcrossPieces", {"data: [DO", "NE]\r\n"}, {}, true},
        StreamCase{"ErrorLineEndsTheStream",
                   {data(R"("a")") + "\n\n" +
                    R"(data: {"error":{"code":500,"message":"llama_decode failed","type":"server_error"}})"
                    "\n\n" +
                    data(R"("b")") + "\n"},
                   {"a"},
                   true,
                   "Chat server error 500: llama_decode failed"},
        StreamCase{"ErrorBodyOfAnotherShapeNotAStream", {R"({"error":{"code":400,"message":"too long"}})"}, {}},
        StreamCase{"TooDeepLineDropped", {deep_chunk(200'000) + "\n" + data(R"("ok")") + "\n"}, {"ok"}},
        StreamCase{"LineAtTheBoundRead",
                   [] {
                     // A line of exactly limits::chat_line bytes, fed as 1 MiB pieces and then its
                     // line feed, is still read; its delta is the filler alone.
                     auto pieces = long_line(limits::chat_line);
                     pieces.push_back("\n");
                     return pieces;
                   }(),
                   {std::string(limits::chat_line - data("\"\"").size(), 'a')}},
        StreamCase{"LineOverTheBoundEndsTheStream",
                   [] {
                     // One byte more ends the stream with the bound message and no delta, and the
                     // "late" line after it is never delivered.
                     auto pieces = long_line(limits::chat_line + 1);
                     pieces.push_back("\n" + data(R"("late")") + "\n");
                     return pieces;
                   }(),
                   {},
                   true,
                   "The chat server sent a line longer than 4 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text comes from error.message, from an error given as a plain string, or from a plain body
// with its trailing line feed dropped; an empty body leaves the status alone.
TEST(ChatErrorText, NamesTheStatusAndTheServersMessage) {
  EXPECT_EQ(chat_error_text(400, R"({"error":{"code":400,"message":"the request exceeds the available context size",)"
                                 R"("type":"exceed_context_size_error"}})"),
            "Chat server error 400: the request exceeds the available context size");
  EXPECT_EQ(chat_error_text(503, R"({"error":"Loading model"})"), "Chat server error 503: Loading model");
  EXPECT_EQ(chat_error_text(502, "Bad gateway\n"), "Chat server error 502: Bad gateway");
  EXPECT_EQ(chat_error_text(500, ""), "Chat server error 500");
  // Nested past the reader's limit: the status stands, the text is cut.
  const std::string deep = R"({"error":{"code":1,"message":"m","pad":)" + testing::deep_object(200'000) + "}}";
  // Here the body is kept as its first 300 bytes followed by an ellipsis.
  EXPECT_EQ(chat_error_text(500, deep), "Chat server error 500: " + deep.substr(0, 300) + "…");
}

}  // namespace
}  // namespace tv::inference
