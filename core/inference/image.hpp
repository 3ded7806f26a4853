#pragma once
// Image generation on ComfyUI: one job's graph built from its parameters,
// queued, its steps relayed as "imagegen-progress" events, its images
// downloaded, kept as new files in the outputs folder and returned in base64.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/events.hpp"
#include "core/inference/comfyui.hpp"
#include "core/inference/image_workflow.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {

// The "params" argument of generate_image.
struct ImageGenParams {
  std::string prompt;
  std::string negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0;
  std::int64_t seed = 0;  // negative: a random one
  std::string model_type;
  std::optional<std::string> checkpoint_override;
  std::vector<LoraParam> loras;

  static const json_record::Table<ImageGenParams>& record_table();
};

// One image of a result (also what the gallery sync answers).
struct GeneratedImage {
  std::string filename;  // ComfyUI's name for it
  std::string data_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static const json_record::Table<GeneratedImage>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

struct ImageGenResult {
  std::string prompt_id;
  std::vector<GeneratedImage> images;

  static const json_record::Table<ImageGenResult>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

// The payload of an "imagegen-progress" event; every key always present.
struct ImagegenProgressPayload {
  std::string status;
  std::optional<std::string> prompt_id;
  std::optional<std::string> message;
  std::optional<std::uint32_t> current_step;
  std::optional<std::uint32_t> total_steps;

  static const json_record::Table<ImagegenProgressPayload>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

// ComfyUI as the image job talks to it.
using ImageClient = comfyui::Client;

// Follows the job's steps on the websocket at `ws_url`, each one emitted as a
// "generating" event, until the watcher returned is stopped or dropped.
[[nodiscard]] std::unique_ptr<comfyui::ProgressWatcher> watch_image_progress(const EventSink& emit, std::string ws_url,
                                                                             const std::string& prompt_id);

// The usual steps, guidance and size of a model type, as an object with its
// keys in ascending order; "Unknown model type: {}" for any other text.
[[nodiscard]] Result<Json> get_image_model_defaults(std::string_view model_type);

// How long a job of this size may take, in seconds: width × height / 100000
// + 2 × steps + 60, at least 120 and at most 1800.
[[nodiscard]] std::uint32_t image_wait_limit(std::uint32_t width, std::uint32_t height, std::uint32_t steps);

// Runs the whole job on ComfyUI at the configured port, keeping each image in
// "images" of the outputs folder. Events go to `emit`, from this thread and
// from the progress watcher's, never after the call returns.
[[nodiscard]] Result<ImageGenResult> generate_image(const AppConfig& config, const ImageGenParams& params,
                                                    const EventSink& emit, const timeouts::Limits& limits);

}  // namespace tv::inference
