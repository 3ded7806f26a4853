// Video generation through the command table against the loopback fake
// ComfyUI, with the extensions' check going through the stand-in wsl.exe:
// the events and the reply, the graph ComfyUI received, the MP4 kept in the
// outputs folder, and each way a job can fail.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <set>

#include "core/config/app_config.hpp"
#include "core/util/base64.hpp"
#include "core/util/timeouts.hpp"
#include "desktop/commands/commands.hpp"
#include "integration/comfyui_job.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/shell_harness.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using shell::Json;
using testing::FakeServer;
using testing::read_text;
using testing::Received;
using testing::write_text;
namespace fs = std::filesystem;

// The explicit length of 24 is needed because the header holds NUL bytes: without it the
// constructor would stop at the first NUL and the string would be empty. The first test compares
// the saved file with these exact bytes.
const std::string kMp4 = std::string(
                             "\0\0\0\x18"
                             "ftypmp42\0\0\0\0mp42isom",
                             24) +
                         "fake video frames";

// Shape of one entry in a node's output lists. The empty subfolder and the "output" type come back
// as query parameters in the /view path checked in the first test.
Json file_ref(const std::string& name) { return Json{{"filename", name}, {"subfolder", ""}, {"type", "output"}}; }

// Object form of the job parameters, in which only interpolation varies. The tests show that 4
// gives a multiplier of 4 and an encoder rate of 16 × 4 = 64. Both 0 and 1 leave the graph without
// interpolation, at the requested 16 fps.
Json fox_params(std::uint32_t interpolation) {
  return Json{{"prompt", "a fox in the snow"},
              {"negative_prompt", "blurry"},
              {"width", 832},
              {"height", 480},
              {"num_frames", 33},
              {"fps", 16},
              {"steps", 30},
              {"cfg_scale", 6.1},
              {"seed", 42},
              {"interpolation", interpolation}};
}

// Builds an expected progress payload. Step and total are Json, so a case can pass nullptr where
// the event carries no counts, as the install announcement does.
Json progress(const char* status, const std::string& message, Json step, Json total) {
  return Json{
      {"status", status}, {"message", message}, {"current_step", std::move(step)}, {"total_steps", std::move(total)}};
}

class VideoCommands : public testing::ComfyJobTest {
 public:
  VideoCommands() : ComfyJobTest("generate_video", "videogen-progress") {}
  void SetUp() override {
    // The distribution has to exist before its folder is filled below.
    m.distro("Ubuntu");
    // Both extensions in place: the check answers OK.
    const auto nodes = m.distro_dir("Ubuntu") / "home" / "alice" / ".tolvanger" / "ComfyUI" / "custom_nodes";
    fs::create_directories(nodes / "ComfyUI-VideoHelperSuite");
    write_text(nodes / "ComfyUI-Frame-Interpolation" / ".installed", "");
    configure();
  }

  // Keeps only download requests. The tests use it to prove which file was fetched, and that
  // nothing is fetched when a listed name is refused.
  [[nodiscard]] std::vector<std::string> views() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r["path"].get<std::string>().starts_with("/view?")) out.push_back(r["path"]);
    return out;
  }
  [[nodiscard]] std::vector<fs::path> saved() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overload turns a missing videos folder, or a regular file in its place, into
    // an empty list instead of an exception. The failure cases rely on that empty list.
    for (const auto& e : fs::directory_iterator(config.outputs_dir / "videos", ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(VideoCommands, SavesTheMp4AndReturnsItWithEveryStageAnnounced) {
  // The encoder's node lists its preview under "images" and the MP4 under
  // "gifs": the first "gifs" item is the video.
  comfy(Json{{"outputs",
              {{"9",
                {{"images", {file_ref("tolvanger_video_00001.png")}},
                 {"gifs", {file_ref("tolvanger_video_00001.mp4"), file_ref("other.mp4")}}}}}},
             {"files",
              {{"tolvanger_video_00001.png", base64::encode("preview")},
               {"tolvanger_video_00001.mp4", base64::encode(kMp4)},
               {"other.mp4", base64::encode("other")}}}});
  // Installed before generate, so the job's INFO record lands in the capture.
  testing::LogCapture log;
  auto r = generate(fox_params(4));
  ASSERT_TRUE(r.ok) << r.error;

  const std::string name = r.value["filename"];
  // The saved name is the job's own, eight digits then six digits, and never the
  // "tolvanger_video_00001" name that ComfyUI listed.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(tolvanger_\d{8}_\d{6}\.mp4)"))) << name;
  const auto files = saved();
  // Exactly one file is written: neither the PNG preview nor the second "gifs" item is saved.
  ASSERT_EQ(files, std::vector<fs::path>{config.outputs_dir / "videos" / name});
  EXPECT_EQ(read_text(files[0]), kMp4);
  // Besides the name, the reply carries the bytes read back from the saved file, base64-encoded.
  EXPECT_EQ(r.value, (Json{{"filename", name}, {"data_base64", base64::encode(read_text(files[0]))}}));
  // A single download, of the first "gifs" item only; the dot in its name is sent percent-encoded
  // as %2E.
  EXPECT_EQ(views(), std::vector<std::string>{"/view?filename=tolvanger_video_00001%2Emp4&subfolder=&type=output"});

  // The queued and generating events count against the 30 requested steps. The step events carry
  // the counts the fake ComfyUI reports, 1 and 2 of 2. Downloading and completed return to 30 of
  // 30. The generating text names RIFE 4x because interpolation is 4.
  EXPECT_EQ(
      events(),
      (std::vector<Json>{
          progress("queued", "Queueing video prompt...", 0, 30),
          progress("generating", "Generating video + RIFE 4x interpolation (this may take several minutes)...", 0, 30),
          progress("generating", "Step 1/2...", 1, 2),
          progress("generating", "Step 2/2...", 2, 2),
          progress("downloading", "Downloading video...", 30, 30),
          progress("completed", "Video saved as " + name, 30, 30),
      }));
  // The reply is the last message the host receives, coming after every progress event.
  EXPECT_EQ(h->host.received.back().kind, Received::reply);
  const auto info = log.records_of("tolvanger::inference::video");
  EXPECT_EQ(info, std::vector<std::string>{"INFO Video saved: " + files[0].string()});

  // The graph as built, interpolated four times at four times the rate.
  const auto sent = graphs();
  ASSERT_EQ(sent.size(), 1u);
  // Multiplier 4 on node 13, and a frame rate of 16 × 4 = 64 on the encoder. The encoder reads
  // node 13's first output instead of node 8's decoded frames.
  EXPECT_EQ(sent[0]["13"]["inputs"]["multiplier"], 4);
  EXPECT_EQ(sent[0]["9"]["inputs"]["frame_rate"], 64);
  EXPECT_EQ(sent[0]["9"]["inputs"]["images"], Json::array({"13", 0}));
  EXPECT_EQ(sent[0]["3"]["inputs"]["seed"], 42);
  // 6.1 reaches the graph as its single-precision value widened to double, which is why the long
  // digits are compared as text.
  EXPECT_EQ(sent[0]["3"]["inputs"]["cfg"].dump(), "6.099999904632568");
  // The job also opened the websocket under its client id.
  bool watched = false;
  for (const auto& q : requests()) watched |= q["path"] == "/ws?clientId=tolvanger";
  EXPECT_TRUE(watched);
}

TEST_F(VideoCommands, TwoVideosInOneSecondKeepBothFiles) {
  // Both jobs run back to back fast enough to share a second. Two distinct names and two files
  // show that the second job did not overwrite the first.
  comfy(Json::object());
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto r = generate(fox_params(0));
    ASSERT_TRUE(r.ok) << r.error;
    names.insert(r.value["filename"].get<std::string>());
  }
  // A set, so two equal names would count only once.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(saved().size(), 2u);
}

struct SeedCase {
  const char* name;
  Json seed;
  std::uint32_t interpolation;
  const char* generating;  // the second event's message
};

class VideoSeeds : public VideoCommands, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(VideoSeeds, ReachTheGraphResolved) {
  comfy(Json::object());
  // The array form of the parameters.
  auto params = Json::array({"p", "", 832, 480, 33, 16, 30, 6.0, GetParam().seed, GetParam().interpolation});
  auto r = generate(params);
  ASSERT_TRUE(r.ok) << r.error;
  const auto sent = graphs();
  ASSERT_EQ(sent.size(), 1u);
  const auto seed = sent[0]["3"]["inputs"]["seed"];
  // -1 becomes some non-negative integer, while 0 and the largest int64 pass through unchanged. So
  // only a negative seed is replaced.
  if (GetParam().seed.get<std::int64_t>() < 0) {
    ASSERT_TRUE(seed.is_number_integer());
    EXPECT_GE(seed.get<std::int64_t>(), 0);
  } else {
    EXPECT_EQ(seed, GetParam().seed);
  }
  // Interpolation 0 and 1 alike leave the encoder on node 8 at the requested 16 fps, and the
  // generating message then leaves out the interpolation note.
  EXPECT_EQ(sent[0]["9"]["inputs"]["images"], Json::array({"8", 0}));
  EXPECT_EQ(sent[0]["9"]["inputs"]["frame_rate"], 16);
  ASSERT_GE(events().size(), 2u);
  EXPECT_EQ(events()[1]["message"], GetParam().generating);
}

// Each case's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoSeeds,
    ::testing::Values(SeedCase{"random", -1, 0, "Generating video (this may take several minutes)..."},
                      SeedCase{"zero_kept", 0, 1, "Generating video (this may take several minutes)..."},
                      SeedCase{"largest_kept", std::numeric_limits<std::int64_t>::max(), 0,
                               "Generating video (this may take several minutes)..."}),
    [](const auto& info) { return info.param.name; });

struct Failure {
  const char* name;
  Json scenario;       // null: nothing listens
  std::string error;   // "..." at its end: a prefix
  std::size_t events;  // how many came before the failure
  // Defaults to an empty std::function, so cases without extra setup are skipped by the boolean
  // check in the test.
  std::function<void(VideoCommands&)> arrange = {};
};

class VideoFailures : public VideoCommands, public ::testing::WithParamInterface<Failure> {};

TEST_P(VideoFailures, EndWithTheirTextAndSaveNothing) {
  if (!GetParam().scenario.is_null()) comfy(GetParam().scenario);
  // arrange runs after the scenario, so it can change what the scenario set up.
  if (GetParam().arrange) GetParam().arrange(*this);
  auto r = generate(fox_params(2));
  ASSERT_FALSE(r.ok);
  const std::string& want = GetParam().error;
  // A trailing "..." asks for a prefix match: the three dots are cut, and the error only has to
  // start with the rest.
  if (want.ends_with("..."))
    EXPECT_TRUE(r.error.starts_with(want.substr(0, want.size() - 3))) << r.error;
  else
    EXPECT_EQ(r.error, want);
  // Measured against the success run: 1 stops after "queued", 2 after "generating", 4 after both
  // step events, and 5 after "Downloading video...".
  EXPECT_EQ(events().size(), GetParam().events) << ::testing::PrintToString(events());
  // No case leaves a file behind, not even one that fails after the download began.
  EXPECT_TRUE(saved().empty());
}

// Each kind of answer has its own size cap. 2 << 20 is 2 MiB against the 1 MiB limit for /prompt.
// 9 << 20 is 9 MiB against 8 MiB for /history. 2ULL << 30 is 2 GiB against 1024 MiB for the video,
// and ULL keeps that shift out of int range. The unwritable case puts a regular file where the
// videos folder goes.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoFailures,
    ::testing::Values(
        Failure{"comfy_down", nullptr, "Failed to queue video generation prompt", 1},
        Failure{
            "prompt_refused",
            Json{{"prompt", {{"status", 400}, {"body", R"({"error":{"type":"prompt_outputs_failed_validation"}})"}}}},
            R"(ComfyUI rejected video prompt: {"error":{"type":"prompt_outputs_failed_validation"}})", 1},
        Failure{"no_prompt_id", Json{{"prompt_reply", R"({"number":0,"node_errors":{}})"}},
                "Missing prompt_id in response", 1},
        Failure{"history_not_json", Json{{"history", "<html>busy</html>"}, {"ws", "refuse"}},
                "syntax error while parsing value...", 2},
        Failure{"view_not_found", Json{{"files", Json::object()}}, "Failed to download video", 5},
        Failure{"view_error_page", Json{{"view_status", {{"tolvanger_video_00001.mp4", 500}}}},
                "Failed to download video", 5},
        // Answers larger than any of their kind is taken.
        Failure{"prompt_answer_too_large", Json{{"oversized", {{"/prompt", {{"bytes", 2 << 20}}}}}},
                "the answer is larger than 1 MiB", 1},
        Failure{"history_too_large", Json{{"oversized", {{"/history", {{"bytes", 9 << 20}}}}}, {"ws", "refuse"}},
                "the answer is larger than 8 MiB", 2},
        Failure{"video_too_large",
                Json{{"oversized", {{"tolvanger_video_00001.mp4", {{"bytes", 2ULL << 30}, {"announced", true}}}}}},
                "Failed to read video bytes: the answer is larger than 1024 MiB", 5},
        Failure{"ended_without_video",
                Json{{"outputs", Json::object()},
                     {"status", {{"status_str", "error"}, {"completed", false}, {"messages", Json::array()}}}},
                "ComfyUI failed the job before any video was made", 4},
        Failure{"videos_folder_unwritable", Json::object(), "Not a directory (os error 20)", 5,
                [](VideoCommands& t) { write_text(t.config.outputs_dir / "videos", "a file"); }}),
    [](const auto& info) { return info.param.name; });

// The image job's rule for the names ComfyUI lists: one that would leave
// its folder is never asked for.
TEST_F(VideoCommands, ANameThatWouldLeaveComfysFolderIsNeverAskedFor) {
  // The listed name climbs out of the output folder with ".." segments, and the fake would serve
  // bytes for it.
  comfy(Json{{"outputs", {{"9", {{"gifs", {file_ref("../../../etc/passwd")}}}}}},
             {"files", {{"../../../etc/passwd", base64::encode(kMp4)}}}});
  auto r = generate(fox_params(0));
  ASSERT_FALSE(r.ok);
  // The refusal reports the same text as a failed download.
  EXPECT_EQ(r.error, "Failed to download video");
  // Refused before any request: no /view path is recorded at all.
  EXPECT_TRUE(views().empty()) << ::testing::PrintToString(views());
  EXPECT_TRUE(saved().empty());
}

TEST_F(VideoCommands, GivesUpAfterFourHoursOnAScaledClock) {
  // History never completes and the websocket is refused, so only the job limit can end the wait.
  comfy(Json{{"history", "never"}, {"ws", "refuse"}});
  use_limits(timeouts::Limits{}.jobs_scaled(1e-4));  // 14,400 s in 1.44 s; the requests keep their limits
  auto r = generate(fox_params(0));
  ASSERT_FALSE(r.ok);
  // The message gives the unscaled limit of 14400 s, not the 1.44 s that actually passed.
  EXPECT_EQ(r.error, "Video generation timed out after 14400s");
  // Only queued and generating are sent; no step event arrives.
  EXPECT_EQ(events().size(), 2u);
  EXPECT_TRUE(saved().empty());
}

TEST_F(VideoCommands, MissingExtensionsThatCannotBeInstalledEndTheJobBeforeComfy) {
  comfy(Json::object());
  // Deleting the whole folder removes both the extensions and ComfyUI's venv, so the install is
  // tried and its script fails.
  fs::remove_all(m.distro_dir("Ubuntu") / "home" / "alice" / ".tolvanger");
  auto r = generate(fox_params(0));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Failed to install video custom nodes: WSL command failed:\n"
            "ERROR: ComfyUI venv not found at " +
                (m.distro_dir("Ubuntu") / "home" / "alice" / ".tolvanger" / "ComfyUI").string());
  // The only event is the install announcement, which carries null counts.
  EXPECT_EQ(events(), std::vector<Json>{progress("queued", "Installing video enhancement nodes (one-time setup)...",
                                                 nullptr, nullptr)});
  // The job ends before any graph reaches ComfyUI.
  EXPECT_TRUE(graphs().empty());
}

}  // namespace
}  // namespace tv
