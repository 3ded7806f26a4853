#pragma once
// The video job's prompt graph: one embedded text-to-video graph (a Wan 2.1
// pipeline, optional RIFE frame interpolation, an MP4 encoder node) and the
// pure function that writes a job's values into it.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"

namespace tv::inference {

// The "params" argument of generate_video: ten required members, read as an
// object (unknown keys ignored) or as an array of exactly ten values.
struct VideoGenParams {
  std::string prompt;
  std::string negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t num_frames = 0;
  std::uint32_t fps = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0;
  std::int64_t seed = 0;
  std::uint32_t interpolation = 0;  // RIFE frame multiplier; 0 and 1: none

  static const json_record::Table<VideoGenParams>& record_table();
  [[nodiscard]] static std::expected<VideoGenParams, std::string> from_arg(const Json& value);
};

// The embedded graph's resource name.
inline constexpr const char* kVideoWorkflowResource = "workflows/video_wan.json";

// The template with the job's prompts, seed, steps, guidance, size and frame
// count written in, the encoder fed from the interpolator when
// `interpolation` is 2 or more (at `fps` times that rate) and straight from
// the decoder otherwise. Keys are written in ascending byte order. The only
// failure is a template that does not parse: "Failed to parse video workflow
// template".
[[nodiscard]] Result<nlohmann::json> build_video_workflow(const VideoGenParams& params);

}  // namespace tv::inference
