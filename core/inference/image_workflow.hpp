#pragma once
// The prompt graphs of text-to-image jobs: one template per image model type,
// carried in the executable, turned into a job's graph with its checkpoint,
// prompts, seed, steps, guidance and size and an optional chain of LoRA
// loaders. Building touches no file, network or shared state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/util/json_record.hpp"

namespace tv::inference {

enum class ImageModelType { Sd15, Sdxl, Flux };

// "sd15", "sdxl", "flux", compared exactly; none for any other text.
[[nodiscard]] std::optional<ImageModelType> image_model_type(std::string_view text);

// One LoRA to chain.
struct LoraParam {
  std::string filename;
  double strength_model = 0;
  double strength_clip = 0;

  bool operator==(const LoraParam&) const = default;
  static const json_record::Table<LoraParam>& record_table();
};

struct ImageWorkflowParams {
  std::string prompt;
  std::string negative_prompt;
  std::vector<LoraParam> loras;
  std::optional<std::string> checkpoint_override;
  std::int64_t seed = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0;
  ImageModelType model_type = ImageModelType::Sd15;
};

// The template's text as embedded (two-space indentation, one trailing newline).
[[nodiscard]] std::string_view image_workflow_template(ImageModelType type);

// The job's graph, keys in ascending order when written; "Failed to parse
// workflow template" (the parser's text as its cause) is the only failure.
[[nodiscard]] Result<nlohmann::json> build_image_workflow(const ImageWorkflowParams& params);

}  // namespace tv::inference
