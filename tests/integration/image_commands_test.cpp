// Image generation through the command table against the loopback fake
// ComfyUI: the events and the reply, the graph it received, the copies kept
// in the outputs folder, and each way a job can fail or lose an image.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>

#include "core/config/app_config.hpp"
#include "core/inference/image.hpp"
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

// The fake serves image bytes base64-encoded, and the reply returns them in the same encoding.
std::string b64(const std::string& bytes) { return base64::encode(bytes); }

// The reference that ComfyUI's history gives for an output image: name, subfolder and kind.
Json image_ref(const std::string& name) { return Json{{"filename", name}, {"subfolder", ""}, {"type", "output"}}; }

// The parameters of the golden sd15 graph.
Json fox_params() {
  // These values must stay in step with the sd15_values.json fixture, which the first test
  // compares byte for byte.
  return Json{{"prompt", "a red fox"}, {"negative_prompt", ""}, {"width", 640}, {"height", 480},
              {"steps", 30},           {"cfg_scale", 6.5},      {"seed", 42},   {"model_type", "sd15"}};
}

// One expected event payload. The queued event is sent before ComfyUI assigns an id, so its
// `prompt_id` is null.
Json progress(const char* status, Json id, const std::string& message, std::uint32_t step, std::uint32_t total) {
  return Json{{"status", status},
              {"prompt_id", std::move(id)},
              {"message", message},
              {"current_step", step},
              {"total_steps", total}};
}

// Runs the generate_image command and collects the "imagegen-progress" events; each test starts
// with one Ubuntu distribution and a written configuration.
class ImageCommands : public testing::ComfyJobTest {
 protected:
  ImageCommands() : ComfyJobTest("generate_image", "imagegen-progress") {}
  void SetUp() override {
    m.distributions({"Ubuntu"});
    configure();
  }

  // The copies kept: file name -> bytes.
  [[nodiscard]] std::map<std::string, std::string> copies() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config.outputs_dir / "images", ec))
      out[e.path().filename().string()] = read_text(e.path());
    return out;
  }
};

// Two images listed under node 9, both of which the fake serves.
TEST_F(ImageCommands, RelaysEachStageReturnsTheImagesAndKeepsEveryCopy) {
  comfy(Json{{"outputs", {{"9", {{"images", {image_ref("tolvanger_00001_.png"), image_ref("tolvanger_00002_.png")}}}}}},
             {"files", {{"tolvanger_00001_.png", b64("first")}, {"tolvanger_00002_.png", b64("second")}}}});
  auto r = generate(fox_params());
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.value["prompt_id"];
  // Width and height in the reply are the requested 640x480, the same for every image.
  EXPECT_EQ(
      r.value,
      (Json{
          {"prompt_id", id},
          {"images",
           {Json{{"filename", "tolvanger_00001_.png"}, {"data_base64", b64("first")}, {"width", 640}, {"height", 480}},
            Json{{"filename", "tolvanger_00002_.png"},
                 {"data_base64", b64("second")},
                 {"width", 640},
                 {"height", 480}}}}}));
  // The queued and first generating events count against the requested 30 steps. Step events carry
  // the socket's own count of 2, and the completed event reports 30/30 with the number of images.
  EXPECT_EQ(events(), (std::vector<Json>{progress("queued", nullptr, "Queueing prompt...", 0, 30),
                                         progress("generating", id, "Generating...", 0, 30),
                                         progress("generating", id, "Step 1/2...", 1, 2),
                                         progress("generating", id, "Step 2/2...", 2, 2),
                                         progress("completed", id, "Generated 2 image(s)", 30, 30)}));
  // Every event reaches the page before the reply.
  EXPECT_EQ(h->host.received.back().kind, Received::reply);

  // The graph went out compact with its keys sorted, exactly the golden one.
  const auto sent = requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["path"], "/prompt");
  // The fixture file ends with a newline, which is removed before wrapping it as the request's
  // `prompt` member.
  std::string golden = read_text(fs::path(TV_TESTS_DIR) / "fixtures" / "image_workflows" / "sd15_values.json");
  golden.pop_back();
  EXPECT_EQ(sent[0]["body"], R"({"prompt":)" + golden + "}");
  bool watched = false;
  // Some request must have opened the progress socket under the client id tolvanger_img.
  for (const auto& q : sent) watched |= q["path"] == "/ws?clientId=tolvanger_img";
  EXPECT_TRUE(watched);

  // Two images within the same second or not: two files, the bytes as served.
  const auto kept = copies();
  ASSERT_EQ(kept.size(), 2u);
  std::multiset<std::string> contents;
  // Kept copies are named by eight digits, an underscore and six digits, plus an optional numeric
  // suffix that keeps two copies made within the same second apart.
  const std::regex name(R"(tolvanger_\d{8}_\d{6}(_[0-9]+)?\.png)");
  for (const auto& [file, bytes] : kept) {
    EXPECT_TRUE(std::regex_match(file, name)) << file;
    contents.insert(bytes);
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"first", "second"}));
}

TEST_F(ImageCommands, ArgumentsAreReadInBothFormsAndSeedsResolved) {
  // With the socket refused there are no step events, yet every call below still completes through
  // the history.
  comfy(Json{{"ws", "refuse"}});
  struct Case {
    Json params;
    std::optional<std::int64_t> seed;  // none: a random seed
  };
  Json no_options = fox_params();
  Json nulls = fox_params();
  nulls["checkpoint_override"] = nullptr;
  Json random = fox_params();
  random["seed"] = -1;
  Json zero = fox_params();
  zero["seed"] = 0;
  // The array form gives the eight values in the order of `fox_params`, then a null and an empty
  // array for the two optional trailing fields.
  const Json array = Json::array({"a red fox", "", 640, 480, 30, 6.5, 42, "sd15", nullptr, Json::array()});
  for (const auto& c :
       std::vector<Case>{{no_options, 42}, {nulls, 42}, {array, 42}, {random, std::nullopt}, {zero, 0}}) {
    auto r = generate(c.params);
    ASSERT_TRUE(r.ok) << c.params.dump() << ": " << r.error;
    // In the sd15 graph, node "3" carries the seed and node "4" the default checkpoint; seven
    // nodes means no LoRA node was added.
    const Json graph = graphs().back();
    const Json seed = graph["3"]["inputs"]["seed"];
    ASSERT_TRUE(seed.is_number_integer()) << seed.dump();
    if (c.seed) {
      EXPECT_EQ(seed.get<std::int64_t>(), *c.seed);
      EXPECT_EQ(graph["4"]["inputs"]["ckpt_name"], "v1-5-pruned-emaonly.safetensors");
      EXPECT_EQ(graph.size(), 7u);  // no LoRA node
    } else {
      EXPECT_GE(seed.get<std::int64_t>(), 0);
    }
  }

  struct Refusal {
    Json params;
    const char* reason;
  };
  Json no_prompt = fox_params();
  no_prompt.erase("prompt");
  Json fraction = fox_params();
  fraction["steps"] = 20.5;
  Json bad_lora = fox_params();
  bad_lora["loras"] = Json::array({Json{{"filename", "a.safetensors"}, {"strength_model", 1.0}}});
  Json huge_cfg = fox_params();
  huge_cfg["cfg_scale"] = 1e39;
  const auto before = graphs().size();
  // Each refusal names the argument and the command, emits no event and sends no graph: a missing
  // prompt, fractional steps, a LoRA without `strength_clip`, and a cfg_scale of 1e39.
  for (const auto& c : {Refusal{no_prompt, "missing field `prompt`"}, Refusal{fraction, "invalid"},
                        Refusal{bad_lora, "missing field `strength_clip`"}, Refusal{huge_cfg, "invalid"}}) {
    auto r = generate(c.params);
    ASSERT_FALSE(r.ok) << c.params.dump();
    EXPECT_EQ(r.error.rfind("invalid args `params` for command `generate_image`: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    EXPECT_TRUE(events().empty());
  }
  EXPECT_EQ(graphs().size(), before);
}

TEST_F(ImageCommands, FailuresEndTheCallWithTheirTextAfterTheEventsSoFar) {
  const std::string refusal =
      R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation"},"node_errors":{}})";
  struct Case {
    const char* name;
    Json scenario;
    Json params;
    std::string error;
    std::size_t events;  // how many were emitted before the failure
    double job_scale = 1;
  };
  Json capitals = fox_params();
  capitals["model_type"] = "SD15";
  Json spelt = fox_params();
  spelt["model_type"] = "sd-15";
  // `events` counts what was emitted before the failure. 0 means the model type was refused before
  // queueing, 1 means the queue request failed, and 2 means ComfyUI accepted the prompt. A long
  // refusal is quoted only up to 64 KiB.
  const std::vector<Case> cases = {
      {"unknown type", Json::object(), capitals, "Unknown model type: SD15", 0},
      {"unknown spelling", Json::object(), spelt, "Unknown model type: sd-15", 0},
      {"refused", Json{{"prompt", {{"status", 400}, {"body", refusal}}}}, fox_params(),
       "ComfyUI rejected prompt: " + refusal, 1},
      // Of a refusal only what is shown is read.
      {"refused at length", Json{{"prompt", {{"status", 400}, {"body", std::string(100'000, 'x')}}}}, fox_params(),
       "ComfyUI rejected prompt: " + std::string(64 * 1024, 'x'), 1},
      {"no JSON", Json{{"prompt_reply", "ok"}}, fox_params(), "Failed to parse queue response", 1},
      {"queue answer too large", Json{{"oversized", {{"/prompt", {{"bytes", 2 << 20}}}}}}, fox_params(),
       "Failed to parse queue response: the answer is larger than 1 MiB", 1},
      {"history too large", Json{{"oversized", {{"/history", {{"bytes", 9 << 20}}}}}, {"ws", "refuse"}}, fox_params(),
       "Failed to parse history response: the answer is larger than 8 MiB", 2},
      {"no id", Json{{"prompt_reply", R"({"number":3})"}}, fox_params(), "Failed to parse queue response", 1},
      {"history no JSON", Json{{"history", "<html>"}, {"ws", "refuse"}}, fox_params(),
       "Failed to parse history response", 2},
      {"never done", Json{{"history", "never"}, {"ws", "refuse"}}, fox_params(),
       "Image generation timed out after 123s", 2, 0.005},
      {"job failed",
       Json{{"ws", "refuse"},
            {"outputs", Json::object()},
            {"status", Json::parse(R"({"status_str":"error","completed":false,"messages":[
                                ["execution_error",{"exception_message":"CUDA out of memory","node_type":"KSampler"}]]})")}},
       fox_params(), "ComfyUI failed the job: CUDA out of memory", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    comfy(c.scenario);
    // Each case sets its own limits; only "never done" shrinks the job limit, so its wait ends at
    // the 123 s shown in its text.
    use_limits(timeouts::Limits{}.jobs_scaled(c.job_scale));
    const auto began = std::chrono::steady_clock::now();
    auto r = generate(c.params);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    const auto e = events();
    ASSERT_EQ(e.size(), c.events);
    if (c.events > 0) {
      EXPECT_EQ(e[0], progress("queued", nullptr, "Queueing prompt...", 0, 30));
    }
    if (c.events > 1) {
      EXPECT_EQ(e[1]["message"], "Generating...");
    }
    // A job that ended in ComfyUI ends the call at once, not at its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    // A refusal with no event also means no graph reached the fake.
    if (c.events == 0) {
      EXPECT_TRUE(graphs().empty());
    }
  }

  // ComfyUI not there, or never answering the queue request.
  fake.reset();
  auto down = generate(fox_params());
  EXPECT_EQ(down.error, "Failed to queue ComfyUI prompt");
  EXPECT_EQ(events().size(), 1u);
  comfy(Json{{"prompt", "hang"}});
  use_limits(timeouts::Limits{}.scaled(0.05));
  EXPECT_EQ(generate(fox_params()).error, "Failed to queue ComfyUI prompt");
}

TEST_F(ImageCommands, ImagesThatCannotBeFetchedAreLeftOutAndLogged) {
  // The first view never answers (30 s, scaled to 6 s), one reference lacks
  // its subfolder, one is not there (404), one would leave its folder, one
  // is announced larger than any image is taken; the socket is refused, so
  // no step is seen.
  Json no_subfolder = image_ref("partial.png");
  // A reference without a subfolder is dropped without a warning: it is neither in the log below
  // nor among the images.
  no_subfolder.erase("subfolder");
  comfy(Json{{"ws", "refuse"},
             {"outputs",
              {{"9",
                {{"images",
                  {image_ref("slow.png"), no_subfolder, image_ref("missing.png"), image_ref("../up.png"),
                   image_ref("big.png"), image_ref("good.png")}}}}}},
             {"files",
              {{"slow.png", b64("slow")},
               {"partial.png", b64("partial")},
               {"good.png", b64("good")},
               {"../up.png", b64("up")}}},
             {"view_hang", {"slow.png"}},
             {"oversized", {{"big.png", {{"bytes", 512 << 20}, {"announced", true}}}}}});
  // The existing comment's 30 s to 6 s is this 0.2 scale applied to the view request.
  use_limits(timeouts::Limits{}.scaled(0.2));
  testing::LogCapture log;
  auto r = generate(fox_params());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value["images"].size(), 1u);
  EXPECT_EQ(r.value["images"][0]["filename"], "good.png");
  EXPECT_EQ(r.value["images"][0]["data_base64"], b64("good"));
  const std::string id = r.value["prompt_id"];
  EXPECT_EQ(events(), (std::vector<Json>{progress("queued", nullptr, "Queueing prompt...", 0, 30),
                                         progress("generating", id, "Generating...", 0, 30),
                                         progress("completed", id, "Generated 1 image(s)", 30, 30)}));
  // One warning per image that was tried and lost, each with its own reason: time-out, 404, a name
  // that is not a plain file name, and an announced size over 256 MiB.
  EXPECT_EQ(log.records_of("tolvanger::inference::image"),
            (std::vector<std::string>{"WARN Failed to download image slow.png: Failed to download image",
                                      "WARN Failed to download image missing.png: ComfyUI answered HTTP 404",
                                      "WARN Failed to download image ../up.png: not a plain file name",
                                      "WARN Failed to download image big.png: Failed to read image bytes: the answer "
                                      "is larger than 256 MiB"}));
  const auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, "good");
  // The copy of the traversing name was not written to the outputs folder either.
  EXPECT_FALSE(fs::exists(config.outputs_dir / "up.png"));
  // The name that would leave ComfyUI's folder was never asked for.
  for (const auto& q : requests()) EXPECT_EQ(q["path"].get<std::string>().find("up.png"), std::string::npos);
}

TEST_F(ImageCommands, OnlyMissingImagesMeanCompletedWithNone) {
  // An image that is only missing still lets the job succeed, with an empty list and no copies.
  comfy(Json{{"ws", "refuse"}, {"outputs", {{"9", {{"images", {image_ref("missing.png")}}}}}}});
  auto r = generate(fox_params());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["images"], Json::array());
  EXPECT_EQ(events().back()["message"], "Generated 0 image(s)");
  EXPECT_TRUE(copies().empty());
}

TEST(ImageWaitLimit, GrowsWithSizeAndStepsWithinItsBounds) {
  struct Case {
    std::uint32_t w, h, steps, limit;
  };
  // The limit never falls below 120 or rises above 1800; 2048x2048 at 150 steps gives 401, and the
  // largest 32-bit values still stop at 1800 instead of wrapping.
  for (const auto& c : {Case{512, 512, 20, 120}, Case{1024, 1024, 25, 120}, Case{2048, 2048, 150, 401},
                        Case{4096, 4096, 800, 1800}, Case{0, 0, 0, 120},
                        Case{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
                             std::numeric_limits<std::uint32_t>::max(), 1800}})
    EXPECT_EQ(inference::image_wait_limit(c.w, c.h, c.steps), c.limit) << c.w << "x" << c.h << "/" << c.steps;
}

TEST_F(ImageCommands, DefaultsAnswerEachModelTypeAndRefuseOthers) {
  struct Case {
    const char* type;
    const char* answer;  // the reply as sent; empty: refused
  };
  // The defaults reply is dumped with its keys sorted. Type names are matched case-sensitively,
  // and "video" is not an image model type.
  for (const auto& c : {Case{"sd15", R"({"cfg_scale":7.0,"height":512,"steps":20,"width":512})"},
                        Case{"sdxl", R"({"cfg_scale":7.0,"height":1024,"steps":25,"width":1024})"},
                        Case{"flux", R"({"cfg_scale":1.0,"height":1024,"steps":4,"width":1024})"}, Case{"SDXL", ""},
                        Case{"video", ""}}) {
    // This command reads its argument under the camelCase name `modelType`.
    auto r = h->call("get_image_model_defaults", Json{{"modelType", c.type}});
    if (*c.answer) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value.dump(), c.answer);
    } else {
      EXPECT_EQ(r.error, std::string("Unknown model type: ") + c.type);
    }
  }
}

}  // namespace
}  // namespace tv
