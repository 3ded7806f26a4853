#pragma once
// Around the image server and the generated files: bringing ComfyUI's own
// saved images into the gallery, deleting an output on both sides, listing
// the LoRA files, and stopping ComfyUI's work. None of them emits events.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/inference/image.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {

// The newest 50 images directly in ComfyUI's output folder in the Linux
// environment (.png, .jpg, .webp; by path, last first), each copied into
// "images" of the outputs folder unless it is there already, read back from
// there. Width and height are 0.
[[nodiscard]] Result<std::vector<GeneratedImage>> sync_comfyui_outputs(const AppConfig& config);

// Whether `filename` may name an output: one plain name (not empty, not "."
// or "..", no "/", back-slash or NUL); the error text when it may not.
[[nodiscard]] Result<void> check_output_name(std::string_view filename);

// Removes `filename` from "videos" (for the type "video") or "images" (any
// other type) of the outputs folder, then its namesake from ComfyUI's output
// folder, whose outcome is not looked at.
[[nodiscard]] Result<void> delete_output(const AppConfig& config, std::string_view filename,
                                         std::string_view output_type);

// The entries directly in "loras" of the models folder whose extension is
// exactly "safetensors", "ckpt" or "pt", sorted by their bytes; none when
// there is no such folder.
[[nodiscard]] Result<std::vector<std::string>> list_lora_files(const AppConfig& config);

// POSTs /interrupt, /queue {"clear":true}, /interrupt and /free (models
// unloaded, memory freed) one after the other, each bounded, whatever each
// answers or whether ComfyUI is there at all.
void clear_comfyui_queue(const AppConfig& config, const timeouts::Limits& limits);

}  // namespace tv::inference
