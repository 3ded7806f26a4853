// The ComfyUI conversation shared by image and video jobs: what is read of
// history replies and progress messages, how each request's failure is told
// apart against the loopback fake, the websocket watcher, and output files
// that never replace each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/inference/comfyui.hpp"
#include "support/loopback.hpp"
#include "support/wsl_machine.hpp"

namespace tv::inference::comfyui {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::write_text;

constexpr std::string_view kImages[] = {"images"};
constexpr std::string_view kVideoLists[] = {"gifs", "images"};

Json history_of(std::string_view id, const char* outputs, const char* status = nullptr) {
  Json entry = {{"outputs", Json::parse(outputs)}};
  if (status) entry["status"] = Json::parse(status);
  return Json{{std::string(id), entry}};
}

TEST(ComfyHistory, CollectsEveryCompleteReferenceInKeyOrder) {
  struct Case {
    const char* name;
    Json history;
    std::span<const std::string_view> lists;
    std::vector<OutputRef> expected;
  };
  const std::vector<Case> cases = {
      {"keys as texts, not numbers",
       history_of("p", R"({"10":{"images":[{"filename":"b.png","subfolder":"","type":"output"}]},
                          "9":{"images":[{"filename":"a.png","subfolder":"s","type":"output"}]}})"),
       kImages,
       {{"b.png", "", "output"}, {"a.png", "s", "output"}}},
      {"an element without subfolder, or with a number in it, is skipped",
       history_of("p", R"({"9":{"images":[{"filename":"a.png","type":"output"},
                                         {"filename":"b.png","subfolder":1,"type":"output"},
                                         {"filename":"c.png","subfolder":"","type":"temp","extra":1}]}})"),
       kImages,
       {{"c.png", "", "temp"}}},
      {"a node without the list, or with a list that is not one",
       history_of("p", R"({"3":{"text":["x"]},"4":{"images":{"filename":"a.png"}},"5":"x"})"),
       kImages,
       {}},
      {"gifs before images within a node",
       history_of("p", R"({"9":{"images":[{"filename":"v.png","subfolder":"","type":"output"}],
                                "gifs":[{"filename":"v.mp4","subfolder":"","type":"output","format":"video/h264-mp4"}]}})"),
       kVideoLists,
       {{"v.mp4", "", "output"}, {"v.png", "", "output"}}},
      {"another job's entry",
       history_of("q", R"({"9":{"images":[{"filename":"a.png","subfolder":"","type":"output"}]}})"),
       kImages,
       {}},
      {"outputs that are no object", Json{{"p", {{"outputs", Json::array()}}}}, kImages, {}},
      {"a pending job", Json::object(), kImages, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_outputs(c.history, "p", c.lists), c.expected) << c.name;
}

TEST(ComfyHistory, TellsAJobThatEndedWithoutOutputsFromOneStillRunning) {
  struct Case {
    Json history;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt},
      {history_of("p", "{}"), std::nullopt},  // no status: an older server, keep waiting
      {history_of("p", "{}", R"({"status_str":"success","completed":false,"messages":[]})"), std::nullopt},
      {history_of("p", "{}", R"({"status_str":"success","completed":true,"messages":[]})"),
       "ComfyUI finished the job without any image"},
      {history_of("p", "{}",
                  R"({"status_str":"error","completed":false,"messages":[["execution_start",{}],
                      ["execution_error",{"exception_message":"CUDA out of memory\n","node_type":"KSampler"}]]})"),
       "ComfyUI failed the job: CUDA out of memory"},
      {history_of("p", "{}",
                  R"({"status_str":"error","completed":false,"messages":[["execution_interrupted",{"node_id":"3"}]]})"),
       "The job was interrupted in ComfyUI before any image was made"},
      {history_of("p", "{}", R"({"status_str":"error","completed":false})"),
       "ComfyUI failed the job before any image was made"},
  };
  for (const auto& c : cases) EXPECT_EQ(ended_without_outputs(c.history, "p", "image"), c.expected) << c.history.dump();
}

TEST(ComfyProgress, KeepsOnlyStepsOfTheJob) {
  struct Case {
    const char* message;
    std::optional<Step> expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"progress","data":{"value":3,"max":20,"prompt_id":"p","node":"3"}})", Step{3, 20}},
      {R"({"type":"progress","data":{"value":3,"max":20}})", Step{3, 20}},                // no id: older servers
      {R"({"type":"progress","data":{"value":3,"max":20,"prompt_id":7}})", Step{3, 20}},  // not a text: accepted
      {R"({"type":"progress","data":{"value":3,"max":20,"prompt_id":"other"}})", std::nullopt},
      {R"({"type":"progress","data":{"value":3,"max":0,"prompt_id":"p"}})", std::nullopt},
      {R"({"type":"progress","data":{"value":3,"prompt_id":"p"}})", std::nullopt},
      {R"({"type":"progress","data":{"value":3,"max":-2}})", std::nullopt},
      {R"({"type":"progress","data":{"value":3,"max":2.5}})", std::nullopt},
      {R"({"type":"progress","data":{"value":-1,"max":4}})", Step{0, 4}},
      {R"({"type":"progress","data":{"value":"x","max":4}})", Step{0, 4}},
      {R"({"type":"progress","data":{"max":4294967297,"value":4294967298}})", Step{2, 1}},  // low 32 bits
      {R"({"type":"progress","data":{"max":4294967296,"value":1}})", std::nullopt},         // low bits 0
      {R"({"type":"executing","data":{"node":"3","prompt_id":"p"}})", std::nullopt},
      {R"({"type":"progress"})", std::nullopt},
      {R"({"type":["progress"],"data":{"max":4}})", std::nullopt},
      {"not json", std::nullopt},
      {R"(["progress"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_step(c.message, "p"), c.expected) << c.message;
}

TEST(ComfyAddresses, WebsocketAddressReplacesEveryHttpScheme) {
  EXPECT_EQ(comfy_ws_url("http://localhost:9472"), "ws://localhost:9472");
  EXPECT_EQ(comfy_ws_url("http://a/http://b"), "ws://a/ws://b");
  EXPECT_EQ(comfy_ws_url("https://a"), "https://a");
  EXPECT_EQ(Client(9472).base(), "http://localhost:9472");
}

TEST(ComfyFiles, PlainNamesOnly) {
  for (const char* ok : {"a.png", "tolvanger_00001_.png", "it's a b.png", "..a", "a..png"})
    EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../config.json"),
        std::string_view("a\\b.png"), std::string_view("sub/a.png"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

TEST(ComfyFiles, OutputsOfTheSameSecondGetSuffixesAndNeverReplaceAFile) {
  testing::WslMachine m;
  const fs::path dir = m.root / "images";
  fs::create_directories(dir);
  write_text(dir / "tolvanger_20260302_140309_1.png", "older");
  std::vector<std::string> names;
  for (const char* bytes : {"one", "two", "three"}) {
    auto file = platform::TempFile::create(dir / "x.png");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes));
    auto p = publish_new_output(*file, dir, "tolvanger_20260302_140309", ".png");
    ASSERT_TRUE(p) << p.error().message();
    names.push_back(p->filename().string());
    EXPECT_EQ(testing::read_text(*p), bytes);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tolvanger_20260302_140309.png", "tolvanger_20260302_140309_2.png",
                                             "tolvanger_20260302_140309_3.png"}));
  EXPECT_EQ(testing::read_text(dir / "tolvanger_20260302_140309_1.png"), "older");
  // Only the files themselves: no temporary name is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
  EXPECT_EQ(local_stamp().size(), std::string("20260302_140309").size());
}

// ---------------------------------------------------------------------------
// Against the fake.

class ComfyFake : public ::testing::Test {
 protected:
  void start(const Json& scenario = Json::object(), const std::string& mode = "ok") {
    write_text(m.root / "scenario.json", scenario.dump());
    fake = std::make_unique<FakeServer>(
        "fake_comfyui.py",
        std::vector<std::string>{"--mode", mode, "--scenario", (m.root / "scenario.json").string(), "--log",
                                 (m.root / "comfy.jsonl").string()},
        m.root);
  }
  void scenario(const Json& s) { write_text(m.root / "scenario.json", s.dump()); }
  [[nodiscard]] Client client() const { return Client(fake->port()); }
  [[nodiscard]] std::vector<Json> requests() const { return testing::json_lines(m.root / "comfy.jsonl"); }

  testing::WslMachine m;
  std::unique_ptr<FakeServer> fake;
};

const nlohmann::json kGraph = nlohmann::json::parse(R"({"9":{"class_type":"SaveImage","inputs":{"b":7.0,"a":1}}})");

TEST_F(ComfyFake, QueueSendsTheSortedGraphAndTellsEachFailureApart) {
  start();
  auto id = client().queue_prompt(kGraph, std::chrono::seconds(10));
  ASSERT_TRUE(id) << id.error().detail;
  EXPECT_FALSE(id->empty());
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/prompt");
  EXPECT_EQ(sent[0]["body"], R"({"prompt":{"9":{"class_type":"SaveImage","inputs":{"a":1,"b":7.0}}}})");

  struct Case {
    Json scenario;
    Failure::Kind kind;
    std::string detail;
  };
  const std::string refusal = R"({"error":{"type":"prompt_outputs_failed_validation"},"node_errors":{}})";
  const std::vector<Case> cases = {
      {Json{{"prompt", {{"status", 400}, {"body", refusal}}}}, Failure::Kind::rejected, refusal},
      {Json{{"prompt", {{"status", 500}, {"body", ""}}}}, Failure::Kind::rejected, ""},
      {Json{{"prompt_reply", "queued"}}, Failure::Kind::not_json, "syntax error"},
      {Json{{"prompt_reply", R"({"number":0})"}}, Failure::Kind::no_prompt_id, ""},
      {Json{{"prompt_reply", R"({"prompt_id":5})"}}, Failure::Kind::no_prompt_id, ""},
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    auto r = client().queue_prompt(kGraph, std::chrono::seconds(10));
    ASSERT_FALSE(r) << c.scenario.dump();
    EXPECT_EQ(r.error().kind, c.kind) << c.scenario.dump();
    if (c.kind == Failure::Kind::not_json) {
      EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
    } else {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
  scenario(Json{{"prompt", "hang"}});
  auto hung = client().queue_prompt(kGraph, std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, Failure::Kind::not_sent);
}

// Names in the folder `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST_F(ComfyFake, DownloadKeepsTheBytesInANewFileAndRefusesErrorPages) {
  start(Json{{"files", {{"a b.png", "AAEC"}, {"big.png", std::string(1368, 'A')}}},
             {"view_status", {{"gone.png", 500}}},
             {"view_hang", {"slow.png"}},
             {"oversized", {{"huge.png", {{"bytes", 4096}, {"announced", false}}}}}});
  const fs::path dir = m.root / "outputs" / "images";
  DownloadPlan plan{.timeout = std::chrono::seconds(30), .max_bytes = 1024, .dir = dir, .extension = ".png"};
  auto got = download_output(client(), OutputRef{"a b.png", "sub dir", "output"}, plan);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->data_base64, "AAEC");
  ASSERT_TRUE(got->file) << got->file.error().message();
  EXPECT_EQ(got->file->parent_path(), dir);
  EXPECT_TRUE(got->file->filename().string().starts_with("tolvanger_")) << *got->file;
  EXPECT_EQ(testing::read_text(*got->file), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(requests().back()["path"], "/view?filename=a%20b%2Epng&subfolder=sub%20dir&type=output");

  struct Case {
    const char* name;
    Failure::Kind kind;
    std::string detail;
  };
  const std::size_t asked = requests().size();
  for (const auto& c : {Case{"missing.png", Failure::Kind::refused, "ComfyUI answered HTTP 404"},
                        Case{"gone.png", Failure::Kind::refused, "ComfyUI answered HTTP 500"},
                        Case{"slow.png", Failure::Kind::not_sent, ""},
                        // 1026 bytes announced, or 4096 sent without a length; 1024 are the most taken.
                        Case{"big.png", Failure::Kind::too_large, "the answer is larger than 1 KiB"},
                        Case{"huge.png", Failure::Kind::too_large, "the answer is larger than 1 KiB"},
                        Case{"../../../etc/passwd", Failure::Kind::not_plain, "not a plain file name"}}) {
    auto short_plan = plan;
    short_plan.timeout = std::chrono::milliseconds(500);
    auto r = download_output(client(), OutputRef{c.name, "", "output"}, short_plan);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
  // The name that would leave ComfyUI's folder was never asked for.
  EXPECT_EQ(requests().size(), asked + 5);
  // Nothing of the failed ones is left: no error page, no temporary.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{got->file->filename().string()});

  // A folder that cannot take the file: the bytes still come back.
  write_text(m.root / "outputs" / "videos", "a file where the folder would be");
  plan.dir = m.root / "outputs" / "videos" / "sub";
  auto unsaved = download_output(client(), OutputRef{"a b.png", "", "output"}, plan);
  ASSERT_TRUE(unsaved) << unsaved.error().detail;
  EXPECT_EQ(unsaved->data_base64, "AAEC");
  EXPECT_FALSE(unsaved->file);
}

TEST_F(ComfyFake, WaitListsTheOutputsOrStopsForTheReasonGiven) {
  start();
  const WaitPlan plan{.limit = std::chrono::seconds(60),
                      .pause = std::chrono::milliseconds(50),
                      .history_timeout = std::chrono::seconds(5),
                      .list_keys = kImages,
                      .noun = "image"};
  {
    auto id = client().queue_prompt(kGraph, std::chrono::seconds(10));
    ASSERT_TRUE(id);
    // Sockets refused: the job is done after its pending read.
    scenario(Json{{"ws", "refuse"}, {"pending_polls", 2}});
    auto refs = wait_for_outputs(client(), *id, plan);
    ASSERT_TRUE(refs) << refs.error().detail;
    EXPECT_EQ(*refs, (std::vector<OutputRef>{{"tolvanger_00001_.png", "", "output"}}));
    std::size_t reads = 0;
    for (const auto& r : requests()) reads += r["path"] == "/history/" + *id;
    EXPECT_EQ(reads, 3u);
  }
  struct Case {
    Json scenario;
    Failure::Kind kind;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {Json{{"ws", "refuse"},
            {"outputs", Json::object()},
            {"status",
             Json::parse(R"({"status_str":"error","completed":false,"messages":[["execution_interrupted",{}]]})")}},
       Failure::Kind::ended, "The job was interrupted in ComfyUI before any image was made"},
      {Json{{"history", "<html>"}}, Failure::Kind::not_json, "syntax error"},
      {Json{{"history", "never"}}, Failure::Kind::timed_out, ""},
  };
  for (const auto& c : cases) {
    scenario(Json::object());
    auto id = client().queue_prompt(kGraph, std::chrono::seconds(10));
    ASSERT_TRUE(id);
    scenario(c.scenario);
    auto short_plan = plan;
    short_plan.limit = std::chrono::milliseconds(400);
    auto r = wait_for_outputs(client(), *id, c.kind == Failure::Kind::timed_out ? short_plan : plan);
    ASSERT_FALSE(r) << c.scenario.dump();
    EXPECT_EQ(r.error().kind, c.kind) << c.scenario.dump();
    EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
  }
  const Client gone = client();
  fake.reset();
  auto down = wait_for_outputs(gone, "p", plan);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Failure::Kind::not_sent);
}

TEST_F(ComfyFake, WatcherReportsTheJobsStepsUntilItIsStopped) {
  // A foreign job's step, one without an id, one with max 0, a binary
  // preview and an undecodable text around the job's own.
  start(Json{{"ws_messages",
              {Json::parse(R"({"type":"progress","data":{"value":1,"max":4,"prompt_id":"other"}})"),
               Json::parse(R"({"type":"progress","data":{"value":1,"max":4,"prompt_id":"$ID"}})"),
               Json{{"binary", std::string("\x00\x00\x00\x01", 4) + "png"}}, Json("not json"),
               Json::parse(R"({"type":"progress","data":{"value":2,"max":0,"prompt_id":"$ID"}})"),
               Json::parse(R"({"type":"progress","data":{"value":3,"max":4}})")}},
             {"ws_end", "hold"}});
  auto id = client().queue_prompt(kGraph, std::chrono::seconds(10));
  ASSERT_TRUE(id);
  std::mutex mu;
  std::vector<Step> steps;
  ProgressWatcher watcher(comfy_ws_url(client().base()) + "/ws?clientId=tolvanger_img", *id, [&](const Step& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  });
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return steps.size() == 2;
  }));
  // The socket stays open: stopping ends the wait for its next message.
  watcher.stop();
  EXPECT_EQ(steps, (std::vector<Step>{{1, 4}, {3, 4}}));
  bool connected = false;
  for (const auto& r : requests()) connected |= r["path"] == "/ws?clientId=tolvanger_img";
  EXPECT_TRUE(connected);

  // A refused socket ends the watcher without a step.
  scenario(Json{{"ws", "refuse"}});
  std::vector<Step> none;
  ProgressWatcher refused(comfy_ws_url(client().base()) + "/ws?clientId=tolvanger_img", *id,
                          [&](const Step& s) { none.push_back(s); });
  EXPECT_TRUE(testing::eventually([&] {
    std::size_t sockets = 0;
    for (const auto& r : requests()) sockets += r["path"] == "/ws?clientId=tolvanger_img";
    return sockets == 2;
  }));
  refused.stop();
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tv::inference::comfyui
