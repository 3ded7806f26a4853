// The hub client against the fake hub on loopback: what the hub receives
// (query, path, token), how its answers map onto our records, and the error
// texts of each way a request fails.
#include "core/models/hub.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/fake_hub.hpp"
#include "support/models_fixture.hpp"

namespace tv::models {
namespace {

using nlohmann::json;
using testing::FakeHub;

// One hub address and whether `hub_endpoints_from` accepts it.
struct EndpointCase {
  std::string value;
  bool ok;
};
class Endpoints : public ::testing::TestWithParam<EndpointCase> {};
// An accepted address keeps its path, and the API base is that address plus "/api"; a refused one
// names the variable and quotes the value.
TEST_P(Endpoints, OnlyHttpsOrLoopbackHttpWithoutTrailingSlash) {
  auto r = hub_endpoints_from(GetParam().value);
  EXPECT_EQ(r.has_value(), GetParam().ok) << (r ? r->site : r.error().message());
  if (r) {
    EXPECT_EQ(r->api, GetParam().value + "/api");
  } else {
    EXPECT_TRUE(r.error().message().starts_with("Invalid TOLVANGER_HUB_URL \"")) << r.error().message();
  }
}
INSTANTIATE_TEST_SUITE_P(
    Values, Endpoints,
    ::testing::Values(EndpointCase{"https://huggingface.co", true}, EndpointCase{"https://mirror.example/hub", true},
                      EndpointCase{"http://127.0.0.1:8080", true}, EndpointCase{"http://localhost:1", true},
                      EndpointCase{"http://[::1]:9", true}, EndpointCase{"http://mirror.example", false},
                      EndpointCase{"http://127.0.0.1.evil.example", false},
                      EndpointCase{"https://huggingface.co/", false}, EndpointCase{"ftp://x", false},
                      EndpointCase{"https://", false}, EndpointCase{"https://a b", false},
                      EndpointCase{"https://user@host", false}));

// Tests of `HfClient` against a `FakeHub`. `machine` is declared before `hub` because the hub's
// folder lies under the machine root and members are built in declaration order.
class HubClient : public ::testing::Test {
 protected:
  HfClient client(std::optional<std::string> token = std::nullopt) const { return HfClient(token, hub.endpoints()); }
  // The target of the last request the fake received, and its headers.
  json last_request() const {
    // With no request yet this is a null JSON, and the lookups built on it then find nothing.
    auto r = hub.requests();
    return r.empty() ? json() : r.back();
  }
  // Cuts the method and the protocol from the request line: "GET /api/models/o/m HTTP/1.1" skips
  // its first four characters and stops at the last space, giving "/api/models/o/m". This assumes
  // a three-letter method.
  std::string last_target() const {
    auto line = last_request().value("line", std::string());
    return line.substr(4, line.rfind(' ') - 4);
  }

  testing::WslMachine machine;
  FakeHub hub{machine.root / "hub"};
};

// A search's arguments and the exact request target the hub should receive.
struct QueryCase {
  std::string query;
  std::optional<std::string> type;
  std::uint32_t limit;
  std::string target;
};
class SearchQuery : public HubClient, public ::testing::WithParamInterface<QueryCase> {};
TEST_P(SearchQuery, TheHubReceivesTheExactQuery) {
  const auto& c = GetParam();
  ASSERT_TRUE(client().search_models(c.query, c.type, c.limit));
  EXPECT_EQ(last_target(), c.target);
}
// Spaces become %20, and "&", "/" and the UTF-8 bytes of "é" are escaped. An empty query is still
// sent, a limit of 0 is passed through, an empty tag still adds `pipeline_tag=`, and an absent one
// adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchQuery,
    ::testing::Values(
        QueryCase{"a b&c/é", std::nullopt, 20,
                  "/api/models?search=a%20b%26c%2F%C3%A9&limit=20&sort=downloads&direction=-1"},
        QueryCase{"", std::nullopt, 0, "/api/models?search=&limit=0&sort=downloads&direction=-1"},
        QueryCase{"q", "", 5, "/api/models?search=q&limit=5&sort=downloads&direction=-1&pipeline_tag="},
        QueryCase{"q", "text-generation", 20,
                  "/api/models?search=q&limit=20&sort=downloads&direction=-1&pipeline_tag=text-generation"},
        // A tag can never add a parameter of its own.
        QueryCase{"q", "x&limit=1", 20,
                  "/api/models?search=q&limit=20&sort=downloads&direction=-1&pipeline_tag=x%26limit%3D1"}));

// A present but empty token still sends the header. The fake may drop the trailing blank of
// "Bearer ", so values are trimmed before comparing, while `auth_header` itself keeps the blank.
TEST_F(HubClient, BearerHeaderOnlyWhenATokenIsSet) {
  for (const auto& [token, header] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"tok", "Bearer tok"}, {"", "Bearer"}, {std::nullopt, std::nullopt}}) {
    ASSERT_TRUE(client(token).search_models("x", std::nullopt, 20));
    auto headers = last_request()["headers"];
    if (!header) {
      EXPECT_FALSE(headers.contains("Authorization")) << headers.dump();
      continue;
    }
    ASSERT_TRUE(headers.contains("Authorization")) << headers.dump();
    std::string got = headers["Authorization"];
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, *header);
  }
  EXPECT_EQ(client("").auth_header(), "Bearer ");
}

// The hub's list mixes usable and unusable elements. Only objects with a non-empty text `id` are
// kept, falling back to `modelId` when `id` is absent. A numeric `id` drops the element even when
// `modelId` is set.
TEST_F(HubClient, SearchMapsEveryElementLeniently) {
  hub.answer({{"search",
               {{"body", json::array({
                             {{"modelId", "a/only-model-id"}},
                             {{"id", 7}, {"modelId", "dropped/because-id-is-not-text"}},
                             {{"id", ""}},
                             "not an object",
                             {{"id", "o/full"},
                              {"author", "o"},
                              {"downloads", -1},
                              {"likes", 3.5},
                              {"tags", {"a", 1, nullptr, "b"}},
                              {"pipeline_tag", "text-generation"},
                              {"library_name", 5}},
                             {{"id", "o/tags-text"}, {"downloads", 12}, {"likes", "9"}, {"tags", "a"}},
                         })}}}});
  auto r = client().search_models("x", std::nullopt, 20);
  ASSERT_TRUE(r) << r.error().message();
  // Negative downloads and fractional or text likes become 0, non-text tags are dropped, tags
  // given as text become [], and a numeric `library_name` becomes null.
  EXPECT_EQ(HfModelSummary::list_to_json_value(*r), Json::parse(R"([
    {"id":"a/only-model-id","author":null,"downloads":0,"likes":0,"tags":[],"pipeline_tag":null,"library_name":null},
    {"id":"o/full","author":"o","downloads":0,"likes":0,"tags":["a","b"],"pipeline_tag":"text-generation","library_name":null},
    {"id":"o/tags-text","author":null,"downloads":12,"likes":0,"tags":[],"pipeline_tag":null,"library_name":null}])"));
  // Ordered objects: the comparison above also holds the keys' order.
}

// `{"a":` nested `levels` deep around 1, the outermost object given a second
// member after the deep one, inside `open` and `close`: far under the body
// cap, far over any nesting a reader allows. A document type that copies
// members as an object grows copies the deep value recursively.
std::string deeply_nested(std::size_t levels, std::string_view open = "", std::string_view close = "") {
  // Two levels give `{"a":{"a":1},"b":1}`: two openers, the 1, levels - 1 closers, then the second
  // member closes the outermost object. Every call here passes at least one level; 200000 levels
  // come to about 1.2 MB.
  std::string out(open);
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += '1';
  out.append(levels - 1, '}');
  out += R"(,"b":1})";
  return out.append(close);
}

// An answer for the fake's search route and the message the client must return for it.
struct FailureCase {
  json answer;
  std::string text;
};
class SearchFailure : public HubClient, public ::testing::WithParamInterface<FailureCase> {};
// The client has a token so the test can check that no text of the error, not even the full one,
// contains it.
TEST_P(SearchFailure, GivesItsText) {
  hub.answer({{"search", GetParam().answer}});
  auto r = client("secret-token").search_models("x", std::nullopt, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().text);
  EXPECT_EQ(r.error().full().find("secret-token"), std::string::npos);
}
// Statuses use their reason phrase or "<unknown status code>", followed by the body (possibly
// empty). A non-array body, truncated JSON and excessive nesting share the parse text. A closed
// connection gives the search text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchFailure,
    ::testing::Values(
        FailureCase{{{"status", 404}, {"body", ""}}, "HuggingFace API error 404 Not Found: "},
        FailureCase{{{"status", 599}, {"body", "odd"}}, "HuggingFace API error 599 <unknown status code>: odd"},
        FailureCase{{{"body", json::object()}}, "Failed to parse HuggingFace response as JSON"},
        FailureCase{{{"body", "[1,"}}, "Failed to parse HuggingFace response as JSON"},
        FailureCase{{{"body", deeply_nested(200000, "[", "]")}}, "Failed to parse HuggingFace response as JSON"},
        FailureCase{{{"close", true}}, "Failed to search HuggingFace"}));

// A hub that holds its answer past the client's time-out: nothing but the
// time-out can end the request, however slow the machine.
TEST_F(HubClient, AnAnswerPastTheTimeOutIsTheSearchText) {
  // The hour-long delay against a 500 ms time-out means only the time-out can end this request.
  hub.answer({{"search", {{"delay", 3600}}}});
  auto c = client();
  c.set_timeout(std::chrono::milliseconds(500));
  auto r = c.search_models("x", std::nullopt, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to search HuggingFace");
}

// A reply over the cap, though well formed, is a body that is not read (with
// the default time-out: nine megabytes take a while on a busy machine).
TEST_F(HubClient, AReplyOverTheCapIsTheParseText) {
  // Nine MiB of blanks followed by "[]" would parse as an empty list, so only the size cap can
  // turn it into the parse text.
  hub.answer({{"search", {{"body", std::string(9 << 20, ' ') + "[]"}}}});
  auto r = client().search_models("x", std::nullopt, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to parse HuggingFace response as JSON");
}

TEST_F(HubClient, UnreachableHubIsTheSearchText) {
  // Nothing is expected to listen on loopback port 1, so the connection fails before any reply.
  HfClient c(std::nullopt, {"http://127.0.0.1:1", "http://127.0.0.1:1/api"});
  auto r = c.search_models("x", std::nullopt, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to search HuggingFace");
}

// Detail mapping: `modelId` stands in for `id`, likes of 1.5 become 0, `library_name` is left out
// of the record, and siblings use `rfilename` before `filename`. A non-text `rfilename` drops its
// entry even though `filename` is given, and "bare" is dropped.
TEST_F(HubClient, DetailPathAndMapping) {
  hub.answer({{"models",
               {{"owner/name",
                 {{"body",
                   {{"modelId", "owner/name"},
                    {"author", "owner"},
                    {"downloads", 3},
                    {"likes", 1.5},
                    {"tags", {"x", 2}},
                    {"library_name", "ignored"},
                    {"description", "about"},
                    {"siblings", json::array({{{"rfilename", "a.gguf"}, {"size", 10}},
                                              {{"filename", "b.gguf"}, {"size", -1}},
                                              {{"rfilename", 3}, {"filename", "c.gguf"}},
                                              "bare",
                                              {{"rfilename", "sub/q8.gguf"}, {"size", "10"}},
                                              {{"rfilename", "Q5.GGUF"}, {"size", 2}},
                                              {{"rfilename", "README.md"}}})}}}}},
                {"o/array", {{"body", json::array({1})}}},
                {"o/numeric-id", {{"body", {{"id", 7}, {"modelId", "x/y"}}}}}}}});
  auto d = client().get_model_detail("owner/name");
  ASSERT_TRUE(d) << d.error().message();
  // The owner/name slash is sent unescaped in the path.
  EXPECT_EQ(last_target(), "/api/models/owner/name");
  // A size of -1 or one given as text becomes null, as does a missing size, and the siblings keep
  // the hub's order.
  EXPECT_EQ(d->to_json(), Json::parse(R"({"id":"owner/name","author":"owner","downloads":3,"likes":0,"tags":["x"],
    "pipeline_tag":null,"siblings":[{"filename":"a.gguf","size":10},{"filename":"b.gguf","size":null},
    {"filename":"sub/q8.gguf","size":null},{"filename":"Q5.GGUF","size":2},{"filename":"README.md","size":null}],
    "description":"about"})"));

  // An array body is read as an empty record, not an error: the id is the requested one and
  // everything else takes its default.
  auto array = client().get_model_detail("o/array");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->to_json(), Json::parse(R"({"id":"o/array","author":null,"downloads":0,"likes":0,"tags":[],
    "pipeline_tag":null,"siblings":[],"description":null})"));
  // With a numeric `id`, the record takes the requested id, not the body's `modelId` "x/y".
  auto numeric = client().get_model_detail("o/numeric-id");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->id, "o/numeric-id");

  auto names = [](const std::vector<HfFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename);
    return out;
  };
  // ".gguf" and "gguf" filter the same way, and the match is case-sensitive, so Q5.GGUF is left
  // out. An empty or absent extension returns every file in sibling order.
  for (const auto& [ext, expected] : std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>{
           {".gguf", {"a.gguf", "b.gguf", "sub/q8.gguf"}},
           {"gguf", {"a.gguf", "b.gguf", "sub/q8.gguf"}},
           {"", {"a.gguf", "b.gguf", "sub/q8.gguf", "Q5.GGUF", "README.md"}},
           {std::nullopt, {"a.gguf", "b.gguf", "sub/q8.gguf", "Q5.GGUF", "README.md"}}}) {
    auto files = client().list_model_files("owner/name", ext);
    ASSERT_TRUE(files);
    EXPECT_EQ(names(*files), expected) << ext.value_or("(none)");
  }
}

TEST_F(HubClient, DetailFailures) {
  // The fake answers an unknown repository with 404 and this body, which the message quotes.
  auto missing = client().get_model_detail("nope/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(HuggingFace API error 404 Not Found: {"error": "Repository not found"})");
  hub.answer({{"models", {{"o/bad", {{"body", "{"}}}}}});
  EXPECT_EQ(client().get_model_detail("o/bad").error().message(), "Failed to parse model detail response");
  // The same nesting that breaks search breaks details, and `list_model_files` fails the same way
  // because it reads the same detail response.
  hub.answer({{"models", {{"o/deep", {{"body", deeply_nested(200000)}}}}}});
  EXPECT_EQ(client().get_model_detail("o/deep").error().message(), "Failed to parse model detail response");
  EXPECT_EQ(client().list_model_files("o/deep", std::nullopt).error().message(),
            "Failed to parse model detail response");
  // An unreachable hub gives `list_model_files` the fetch text, not the parse text.
  HfClient down(std::nullopt, {"http://127.0.0.1:1", "http://127.0.0.1:1/api"});
  EXPECT_EQ(down.list_model_files("o/m", std::nullopt).error().message(), "Failed to fetch model details");

  // Each id is refused before any request goes out, so the fake's count of requests stays the
  // same. The ids cover parent and dot segments, absolute and drive paths, empty segments, a query
  // character, control and bidirectional characters, and segments that are only blanks.
  const auto before = hub.requests().size();
  for (const char* id :
       {"../x", "a/../../x", "/etc/x", "a//b", "C:\\x", "", "a/./b", "a?b/../c", "a/b\r", "a/\u2069b", " /b", "a/  "}) {
    auto r = client().get_model_detail(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "Invalid model id") << id;
  }
  EXPECT_EQ(hub.requests().size(), before);
}

// The commands, through the real dispatcher: the token comes from the
// configuration and the hub from TOLVANGER_HUB_URL.
TEST_F(HubClient, CommandsTakeTheConfiguredTokenAndTheHubVariable) {
  // A complete configuration whose `hf_token` the commands must send.
  testing::write_text(machine.config_file(), json{{"models_dir", (machine.root / "models").string()},
                                                  {"outputs_dir", (machine.root / "outputs").string()},
                                                  {"wsl_distro", "Ubuntu"},
                                                  {"orchestrator_port", 9470},
                                                  {"llm_server_port", 9471},
                                                  {"comfyui_port", 9472},
                                                  {"first_run_complete", true},
                                                  {"hf_token", "tok"}}
                                                 .dump());
  // The child process takes its hub from this variable, here the fake's own site.
  testing::ScopedEnv env;
  env.set("TOLVANGER_HUB_URL", hub.site());
  // Runs the real binary with the command name and its arguments as one JSON text, as the desktop
  // shell would.
  auto run = [](const std::string& name, const json& args) {
    return platform::run(platform::Command{std::string(TV_BIN_DIR) + "/tolvanger-invoke", {name, args.dump()}});
  };
  auto search = run("search_hf_models", {{"query", "a b"}});
  ASSERT_TRUE(search);
  ASSERT_EQ(search->exit_code, 0) << search->err;
  // The fake's default search answer has "org/second" as its second element.
  EXPECT_EQ(json::parse(search->out)[1]["id"], "org/second");
  // The command fills in the limit of 20 and sends no tag.
  EXPECT_EQ(last_target(), "/api/models?search=a%20b&limit=20&sort=downloads&direction=-1");
  EXPECT_EQ(last_request()["headers"]["Authorization"], "Bearer tok");

  // The id check also guards the command: exit code 1, and the message on stderr followed by a
  // newline.
  auto files = run("list_hf_model_files", {{"modelId", "../x"}});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->exit_code, 1);
  EXPECT_EQ(files->err, "Invalid model id\n");

  // An http hub that is not on loopback is refused when the endpoints are read, before any request
  // for the model.
  env.set("TOLVANGER_HUB_URL", "http://hub.example");
  auto refused = run("get_hf_model_detail", {{"modelId", "o/m"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_TRUE(refused->err.starts_with("Invalid TOLVANGER_HUB_URL \"http://hub.example\"")) << refused->err;
}

}  // namespace
}  // namespace tv::models
