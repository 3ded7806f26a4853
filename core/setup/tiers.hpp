#pragma once
// Rating a detected machine: its tier from the memory of its largest GPU,
// the features that tier allows, and the models recommended for it. Pure
// computation on the record the interface sends back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/setup/hardware.hpp"
#include "core/util/json.hpp"

namespace tv::setup {

enum class HardwareTier : std::uint8_t { Unsupported, Entry, Basic, Standard, Ultra };
[[nodiscard]] std::string_view tier_name(HardwareTier tier);

struct Capabilities {
  HardwareTier tier = HardwareTier::Unsupported;
  bool chat = false;
  bool image_gen = false;
  bool video_gen = false;
  bool min_vram_met = false;
  double vram_gb = 0.0;
  std::string gpu_name;

  [[nodiscard]] tv::Json to_json() const;
};

struct RecommendedModel {
  std::string name;
  std::string hf_repo_id;
  std::optional<std::string> hf_filename;
  double size_gb = 0.0;
  std::string description;

  [[nodiscard]] tv::Json to_json() const;
};

struct Recommendations {
  HardwareTier tier = HardwareTier::Unsupported;
  Capabilities capabilities;
  RecommendedModel chat_model;
  std::optional<RecommendedModel> image_model;
  std::optional<RecommendedModel> video_model;

  [[nodiscard]] tv::Json to_json() const;
};

[[nodiscard]] Capabilities assess_capabilities(const SystemInfo& info);
[[nodiscard]] Recommendations recommended_models(HardwareTier tier, const SystemInfo& info);
[[nodiscard]] Recommendations recommend_for_system(const SystemInfo& info);

}  // namespace tv::setup
