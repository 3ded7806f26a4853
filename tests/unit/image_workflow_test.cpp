// The image prompt graphs: each job's graph, written as ComfyUI receives it
// (compact, keys sorted), against golden copies built from the templates'
// tables; the templates' own form; the checkpoint names the recommended
// image models download.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/inference/image_workflow.hpp"
#include "core/setup/tiers.hpp"
#include "support/wsl_machine.hpp"

namespace tv::inference {
namespace {

// The fixtures end in one line feed while dump() writes none, so exactly one trailing line feed is
// dropped before comparing.
std::string golden(const std::string& name) {
  std::string text = testing::read_text(std::string(TV_TESTS_DIR) + "/fixtures/image_workflows/" + name + ".json");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Twelve entries named l0 to l11 with the same two numbers each, so the golden fixes how a long
// list is laid out.
std::vector<LoraParam> twelve_loras() {
  std::vector<LoraParam> out;
  for (int i = 0; i < 12; ++i) out.push_back({"l" + std::to_string(i) + ".safetensors", 1.0, 0.5});
  return out;
}

// A golden fixture name paired with the parameters that should build that graph.
struct GraphCase {
  // Names both the fixture and the test's suffix, through the name generator at the instantiation.
  const char* golden;
  ImageWorkflowParams params;
};

class ImageWorkflow : public ::testing::TestWithParam<GraphCase> {};

TEST_P(ImageWorkflow, BuildsTheGoldenGraph) {
  const auto& c = GetParam();
  auto graph = build_image_workflow(c.params);
  // The assertion stops the test before dump() when building failed, printing the error's full
  // text instead.
  ASSERT_TRUE(graph) << graph.error().full();
  // The comparison is exact text, so any change of key order, spacing or number form in the graph
  // fails here.
  EXPECT_EQ(graph->dump(), golden(c.golden));
}

using T = ImageModelType;
// sd15_values sets only the prompt and numbers; the override cases replace the template's
// checkpoint; the lora cases cover one, two and twelve entries and an empty name; sd15_cfg_widened
// uses 6.1F, which a float cannot hold exactly, so widening it to double gives digits other than
// 6.1 and the golden fixes which form is written.
INSTANTIATE_TEST_SUITE_P(Cases, ImageWorkflow,
                         ::testing::Values(GraphCase{"sd15_values",
                                                     {.prompt = "a red fox",
                                                      .seed = 42,
                                                      .width = 640,
                                                      .height = 480,
                                                      .steps = 30,
                                                      .cfg_scale = 6.5F,
                                                      .model_type = T::Sd15}},
                                           GraphCase{"sdxl_override",
                                                     {.prompt = "castle",
                                                      .negative_prompt = "blurry",
                                                      .checkpoint_override = "mine.safetensors",
                                                      .seed = 7,
                                                      .width = 1024,
                                                      .height = 1024,
                                                      .steps = 25,
                                                      .cfg_scale = 7.0F,
                                                      .model_type = T::Sdxl}},
                                           GraphCase{"flux_override",
                                                     {.prompt = "a lake",
                                                      .negative_prompt = "ugly",
                                                      .checkpoint_override = "flux1-dev.safetensors",
                                                      .seed = 0,
                                                      .width = 1024,
                                                      .height = 768,
                                                      .steps = 4,
                                                      .cfg_scale = 1.0F,
                                                      .model_type = T::Flux}},
                                           GraphCase{"sd15_one_lora",
                                                     {.prompt = "p",
                                                      .negative_prompt = "n",
                                                      .loras = {{"style.safetensors", 0.8, 0.6}},
                                                      .seed = 1,
                                                      .width = 512,
                                                      .height = 512,
                                                      .steps = 20,
                                                      .cfg_scale = 7.0F,
                                                      .model_type = T::Sd15}},
                                           GraphCase{
                                               "flux_two_loras",
                                               {.prompt = "p",
                                                .negative_prompt = "n",
                                                .loras = {{"a.safetensors", 1.0, 1.0}, {"b.safetensors", 0.5, 0.25}},
                                                .seed = 1,
                                                .width = 1024,
                                                .height = 1024,
                                                .steps = 4,
                                                .cfg_scale = 1.0F,
                                                .model_type = T::Flux}},
                                           GraphCase{"sd15_twelve_loras",
                                                     {.prompt = "p",
                                                      .loras = twelve_loras(),
                                                      .seed = 1,
                                                      .width = 512,
                                                      .height = 512,
                                                      .steps = 20,
                                                      .cfg_scale = 7.0F,
                                                      .model_type = T::Sd15}},
                                           GraphCase{"sd15_empty_lora_name",
                                                     {.prompt = "p",
                                                      .loras = {{"", 1.0, 1.0}},
                                                      .seed = 1,
                                                      .width = 512,
                                                      .height = 512,
                                                      .steps = 20,
                                                      .cfg_scale = 7.0F,
                                                      .model_type = T::Sd15}},
                                           GraphCase{"sd15_cfg_widened",
                                                     {.prompt = "p",
                                                      .seed = 1,
                                                      .width = 512,
                                                      .height = 512,
                                                      .steps = 20,
                                                      .cfg_scale = 6.1F,
                                                      .model_type = T::Sd15}}),
                         [](const auto& info) { return std::string(info.param.golden); });

// Each template is checked as text: it opens with a brace, a line feed and two spaces of indent,
// ends in exactly one line feed after the closing brace, and is valid JSON.
TEST(ImageWorkflowTemplates, AreIndentedJsonWithOneTrailingNewlineAndNameTheRecommendedCheckpoints) {
  for (T type : {T::Sd15, T::Sdxl, T::Flux}) {
    const std::string_view text = image_workflow_template(type);
    // On failure only the first 20 characters are printed.
    EXPECT_TRUE(text.starts_with("{\n  \"")) << text.substr(0, 20);
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
  // Every recommended image model is the checkpoint one template loads.
  std::set<std::string> checkpoints;
  // Node "4"'s ckpt_name in the SD 1.5 and SDXL templates gives the set of checkpoints the
  // templates load.
  for (T type : {T::Sd15, T::Sdxl})
    checkpoints.insert(nlohmann::json::parse(image_workflow_template(type))["4"]["inputs"]["ckpt_name"]);
  EXPECT_EQ(checkpoints, (std::set<std::string>{"v1-5-pruned-emaonly.safetensors", "RealVisXL_V5.0_fp16.safetensors"}));
  // For each tier with a default SystemInfo the recommendation must carry an image model whose
  // file name is in that set; the assertion guards the two dereferences below.
  for (auto tier : {setup::HardwareTier::Basic, setup::HardwareTier::Standard, setup::HardwareTier::Ultra}) {
    const auto rec = setup::recommended_models(tier, setup::SystemInfo{});
    ASSERT_TRUE(rec.image_model && rec.image_model->hf_filename);
    EXPECT_TRUE(checkpoints.contains(*rec.image_model->hf_filename)) << *rec.image_model->hf_filename;
  }
}

// Only the exact lowercase names match: changed case, a hyphen, a leading space and the empty
// string all give an empty result.
TEST(ImageWorkflowTemplates, ModelTypesAreMatchedExactly) {
  EXPECT_EQ(image_model_type("sd15"), T::Sd15);
  EXPECT_EQ(image_model_type("sdxl"), T::Sdxl);
  EXPECT_EQ(image_model_type("flux"), T::Flux);
  for (const char* other : {"SD15", "sd-15", "SDXL", "Flux", "", " sd15"})
    EXPECT_FALSE(image_model_type(other)) << other;
}

}  // namespace
}  // namespace tv::inference
