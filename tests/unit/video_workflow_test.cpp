// The video graph: the embedded template as carried, and the job values the
// builder writes into it, compared as the compact sorted text ComfyUI gets.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/inference/video_workflow.hpp"
#include "core/setup/tiers.hpp"
#include "core/util/resources.hpp"
#include "support/wsl_machine.hpp"

namespace tv::inference {
namespace {

// The base job every test starts from. Each value lands in one visible place in the expected
// graph: 640 and 352 become the latent's width and height, 33 frames becomes its batch_size, and
// fps 16 with interpolation 2 becomes frame_rate 32 on node "9".
VideoGenParams job() {
  return VideoGenParams{.prompt = "a fox in the snow",
                        .negative_prompt = "blurry",
                        .width = 640,
                        .height = 352,
                        .num_frames = 33,
                        .fps = 16,
                        .steps = 20,
                        .cfg_scale = 6.5f,
                        .seed = 42,
                        .interpolation = 2};
}

// Builds the graph and records a non-fatal failure with the error's full text if building fails.
// On failure it returns an empty JSON value, so the caller still gets something to compare against
// and reports its own mismatches.
nlohmann::json built(const VideoGenParams& p) {
  auto g = build_video_workflow(p);
  EXPECT_TRUE(g) << g.error().full();
  return g ? *g : nlohmann::json();
}

// The carried resource must equal the file under resources/ in the source tree, and its byte count
// is pinned. Any edit to the template therefore fails here as well as in the full dump below.
TEST(VideoWorkflow, TemplateIsCarriedByteForByte) {
  const auto carried = resources::get(kVideoWorkflowResource);
  EXPECT_EQ(carried.size(), 1840u);
  EXPECT_EQ(carried, testing::read_text(std::string(TV_SOURCE_DIR) + "/resources/" + kVideoWorkflowResource));
}

// The UNETLoader's file name must be the last path part of the hub filename recommended for video
// on both the Standard and Ultra tiers, using a default SystemInfo. The leading "/" in the
// ends_with check means a filename that only shares a suffix does not pass.
TEST(VideoWorkflow, LoadsTheRecommendedVideoModelsFile) {
  const auto unet = built(job())["10"]["inputs"]["unet_name"].get<std::string>();
  for (auto tier : {setup::HardwareTier::Standard, setup::HardwareTier::Ultra}) {
    const auto rec = setup::recommended_models(tier, setup::SystemInfo{});
    ASSERT_TRUE(rec.video_model && rec.video_model->hf_filename);
    // Downloaded with its hub sub-path below the models folder's "video/",
    // which ComfyUI's model paths include.
    EXPECT_TRUE(rec.video_model->hf_filename->ends_with("/" + unet)) << *rec.video_model->hf_filename;
  }
}

// dump() with no indent gives the compact text. The object's keys come out in string order, which
// is why "10" to "13" precede "3". The job's numbers trace straight through: batch_size 33, cfg
// 6.5, seed 42, steps 20, and frame_rate 32 (16 × 2) with the encoder reading the interpolator
// "13".
TEST(VideoWorkflow, JobValuesLandInTheirNodesAndNothingElseChanges) {
  EXPECT_EQ(
      built(job()).dump(),
      R"({"10":{"class_type":"UNETLoader","inputs":{"unet_name":"wan2.1_t2v_1.3B_bf16.safetensors","weight_dtype":"default"}},)"
      R"("11":{"class_type":"CLIPLoader","inputs":{"clip_name":"umt5_xxl_fp8_e4m3fn_scaled.safetensors","type":"wan"}},)"
      R"("12":{"class_type":"VAELoader","inputs":{"vae_name":"wan_2.1_vae.safetensors"}},)"
      R"("13":{"class_type":"RIFE VFI","inputs":{"batch_size":1,"ckpt_name":"rife49.pth","clear_cache_after_n_frames":10,)"
      R"("dtype":"float16","ensemble":false,"fast_mode":true,"frames":["8",0],"multiplier":2,"scale_factor":1.0,)"
      R"("torch_compile":false}},)"
      R"("3":{"class_type":"KSampler","inputs":{"cfg":6.5,"denoise":1.0,"latent_image":["5",0],"model":["10",0],)"
      R"("negative":["7",0],"positive":["6",0],"sampler_name":"euler","scheduler":"normal","seed":42,"steps":20}},)"
      R"("5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":33,"height":352,"width":640}},)"
      R"("6":{"class_type":"CLIPTextEncode","inputs":{"clip":["11",0],"text":"a fox in the snow"}},)"
      R"("7":{"class_type":"CLIPTextEncode","inputs":{"clip":["11",0],"text":"blurry"}},)"
      R"("8":{"class_type":"VAEDecode","inputs":{"samples":["3",0],"vae":["12",0]}},)"
      R"("9":{"class_type":"VHS_VideoCombine","inputs":{"filename_prefix":"tolvanger_video","format":"video/h264-mp4",)"
      R"("frame_rate":32,"images":["13",0],"loop_count":0,"pingpong":false,"save_output":true}}})");
}

// One table row: the interpolation and fps fed in, then what nodes "13" and "9" must then hold.
struct Interpolation {
  const char* name;
  std::uint32_t interpolation, fps;
  int multiplier;            // "13" "multiplier"
  const char* source;        // the node "9" takes its images from
  std::uint32_t frame_rate;  // "9" "frame_rate"
};

class VideoInterpolation : public ::testing::TestWithParam<Interpolation> {};

// Only interpolation and fps change from the base job. The checks cover the interpolator's
// multiplier, the encoder's image source and the encoder's frame rate.
TEST_P(VideoInterpolation, FeedsTheEncoderAtTheMultipliedRate) {
  auto p = job();
  p.interpolation = GetParam().interpolation;
  p.fps = GetParam().fps;
  const auto g = built(p);
  EXPECT_EQ(g["13"]["inputs"]["multiplier"], GetParam().multiplier);
  EXPECT_EQ(g["9"]["inputs"]["images"], nlohmann::json::array({GetParam().source, 0}));
  EXPECT_EQ(g["9"]["inputs"]["frame_rate"], GetParam().frame_rate);
  // The interpolator always reads the decoder, used or not.
  EXPECT_EQ(g["13"]["inputs"]["frames"], nlohmann::json::array({"8", 0}));
}

// Interpolation 0 and 1 both leave the encoder reading the decoder "8" at the job's own fps, with
// the multiplier left at 2. From 2 up, the encoder reads "13" and frame_rate is fps ×
// interpolation: for example 24 × 3 = 72, and 16 × 3 = 48. The lambda turns each row's name into
// the test name.
INSTANTIATE_TEST_SUITE_P(Table, VideoInterpolation,
                         ::testing::Values(Interpolation{"none_0_fps16", 0, 16, 2, "8", 16},
                                           Interpolation{"none_1_fps16", 1, 16, 2, "8", 16},
                                           Interpolation{"none_1_fps24", 1, 24, 2, "8", 24},
                                           Interpolation{"double_fps16", 2, 16, 2, "13", 32},
                                           Interpolation{"double_fps24", 2, 24, 2, "13", 48},
                                           Interpolation{"triple_fps16", 3, 16, 3, "13", 48},
                                           Interpolation{"triple_fps24", 3, 24, 3, "13", 72}),
                         [](const auto& info) { return info.param.name; });

// One row: the guidance and seed written in, and the exact dumped text each must produce in node
// "3".
struct Number {
  const char* name;
  float cfg;
  std::int64_t seed;
  std::string cfg_text, seed_text;
};

class VideoNumbers : public ::testing::TestWithParam<Number> {};

// The negative prompt is also emptied, showing that an empty string is written unchanged into node
// "7" rather than rejected.
TEST_P(VideoNumbers, AreWrittenInTheirJsonForms) {
  auto p = job();
  p.cfg_scale = GetParam().cfg;
  p.seed = GetParam().seed;
  p.negative_prompt = "";
  const auto g = built(p);
  EXPECT_EQ(g["3"]["inputs"]["cfg"].dump(), GetParam().cfg_text);
  EXPECT_EQ(g["3"]["inputs"]["seed"].dump(), GetParam().seed_text);
  EXPECT_EQ(g["7"]["inputs"]["text"], "");
}

// The float guidance is widened to double before it is written, so 6.1f dumps as
// 6.099999904632568. 7.0f keeps its ".0" and stays a JSON float. The largest int64 seed is written
// in full. An infinite guidance dumps as null, because JSON has no infinity.
INSTANTIATE_TEST_SUITE_P(Table, VideoNumbers,
                         ::testing::Values(Number{"single_precision_widened", 6.1f, 7, "6.099999904632568", "7"},
                                           Number{"whole_guidance_stays_a_float", 7.0f, 0, "7.0", "0"},
                                           Number{"largest_seed", 1.0f, INT64_MAX, "1.0", "9223372036854775807"},
                                           Number{"not_finite_is_null", std::numeric_limits<float>::infinity(), 3,
                                                  "null", "3"}),
                         [](const auto& info) { return info.param.name; });

// One argument text handed to from_arg, with the exact error it must give.
struct ParamsCase {
  const char* name;
  std::string json;
  std::string error;  // empty: read
};

class VideoParamsArgument : public ::testing::TestWithParam<ParamsCase> {};

// from_arg takes either an object, where unknown keys are ignored, or an array of exactly ten
// values in field order. Readable cases spot-check the prompt, frame count, guidance, a negative
// seed and interpolation. Failing cases compare the whole error text.
TEST_P(VideoParamsArgument, ReadsAnObjectOrTenValues) {
  auto r = VideoGenParams::from_arg(Json::parse(GetParam().json));
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->prompt, "p");
    EXPECT_EQ(r->num_frames, 33u);
    EXPECT_EQ(r->cfg_scale, 6.1f);
    EXPECT_EQ(r->seed, -1);
    EXPECT_EQ(r->interpolation, 2u);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// The two readable rows carry the same values, one as an object and one as an array. A missing
// field, a negative count for an unsigned field, and nine array elements each give their own
// message.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoParamsArgument,
    ::testing::Values(
        ParamsCase{"object_with_unknown_key",
                   R"({"prompt":"p","negative_prompt":"","width":832,"height":480,"num_frames":33,"fps":16,)"
                   R"("steps":30,"cfg_scale":6.1,"seed":-1,"interpolation":2,"extra":true})",
                   ""},
        ParamsCase{"array_of_ten", R"(["p","",832,480,33,16,30,6.1,-1,2])", ""},
        ParamsCase{"missing_interpolation",
                   R"({"prompt":"p","negative_prompt":"","width":832,"height":480,"num_frames":33,"fps":16,)"
                   R"("steps":30,"cfg_scale":6.1,"seed":-1})",
                   "missing field `interpolation`"},
        ParamsCase{"negative_frames",
                   R"({"prompt":"p","negative_prompt":"","width":832,"height":480,"num_frames":-1,"fps":16,)"
                   R"("steps":30,"cfg_scale":6.1,"seed":-1,"interpolation":2})",
                   "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
        ParamsCase{"array_of_nine", R"(["p","",832,480,33,16,30,6.1,-1])",
                   "invalid length 9, expected struct VideoGenParams with 10 elements"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tv::inference
