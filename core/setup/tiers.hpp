/*
 * Declares the result records of hardware rating and the three rating functions. Each record's
 * to_json goes through its static record_table, and the EnumNames specialization gives
 * HardwareTier its JSON spellings.
 */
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
#include "core/util/json_record.hpp"

namespace tv::setup {

// Ordered from lowest to highest. Code compares tiers with >= and indexes the model table by the
// underlying value, so reordering changes both.
enum class HardwareTier : std::uint8_t { Unsupported, Entry, Basic, Standard, Ultra };

struct Capabilities {
  HardwareTier tier = HardwareTier::Unsupported;
  bool chat = false;
  bool image_gen = false;
  bool video_gen = false;
  bool min_vram_met = false;
  // The chosen GPU's memory in GiB, found as MB / 1024, and 0 when no GPU was detected.
  double vram_gb = 0.0;
  std::string gpu_name;

  static const json_record::Table<Capabilities>& record_table();
  [[nodiscard]] tv::Json to_json() const { return record_table().to_json(*this); }
};

struct RecommendedModel {
  std::string name;
  std::string hf_repo_id;
  // Optional in the record, although every row of the model table fills it.
  std::optional<std::string> hf_filename;
  double size_gb = 0.0;
  std::string description;

  static const json_record::Table<RecommendedModel>& record_table();
  [[nodiscard]] tv::Json to_json() const { return record_table().to_json(*this); }
};

struct Recommendations {
  HardwareTier tier = HardwareTier::Unsupported;
  Capabilities capabilities;
  RecommendedModel chat_model;
  // Unset when the tier's row lacks that model: both on Unsupported and Entry, and video on Basic.
  std::optional<RecommendedModel> image_model;
  std::optional<RecommendedModel> video_model;

  static const json_record::Table<Recommendations>& record_table();
  [[nodiscard]] tv::Json to_json() const { return record_table().to_json(*this); }
};

[[nodiscard]] Capabilities assess_capabilities(const SystemInfo& info);
[[nodiscard]] Recommendations recommended_models(HardwareTier tier, const SystemInfo& info);
[[nodiscard]] Recommendations recommend_for_system(const SystemInfo& info);

}  // namespace tv::setup

template <>
struct tv::json_record::EnumNames<tv::setup::HardwareTier> {
  using enum tv::setup::HardwareTier;
  static constexpr std::string_view type = "HardwareTier";
  // The JSON text of each enumerator. from_json-style lookups would fail on any name missing here.
  static constexpr std::pair<std::string_view, tv::setup::HardwareTier> names[] = {
      {"Unsupported", Unsupported}, {"Entry", Entry}, {"Basic", Basic}, {"Standard", Standard}, {"Ultra", Ultra},
  };
};
