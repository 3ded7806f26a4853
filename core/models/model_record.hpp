#pragma once
// One model the application knows: a row of the registry and an element of
// the model lists the page receives.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"
#include "base/result.hpp"

namespace tv::models {

enum class ModelType : std::uint8_t { llm, image_gen, video_gen };
enum class ModelFormat : std::uint8_t { gguf, safetensors, diffusers };
// deleted: the row stays, every list and lookup skips it.
enum class ModelStatus : std::uint8_t { available, downloading, error, deleted };

[[nodiscard]] std::string_view variant_name(ModelType v);
[[nodiscard]] std::string_view variant_name(ModelFormat v);
[[nodiscard]] std::string_view variant_name(ModelStatus v);

// A variant from its exact name.
[[nodiscard]] std::optional<ModelType> model_type_named(std::string_view name);
[[nodiscard]] std::optional<ModelFormat> model_format_named(std::string_view name);
[[nodiscard]] std::optional<ModelStatus> model_status_named(std::string_view name);

// A model type sent by the page: its variant name, else the reader's error
// naming the value and the three names.
[[nodiscard]] std::expected<ModelType, std::string> model_type_from_arg(const Json& value);

// How an enumeration column stores a variant: its name as a JSON string,
// quotes included ("\"deleted\"").
template <class E>
[[nodiscard]] std::string stored_text(E v) {
  return "\"" + std::string(variant_name(v)) + "\"";
}

struct ModelRecord {
  std::string id;
  std::string name;
  std::optional<std::string> hf_repo_id;
  std::optional<std::string> hf_filename;
  ModelType model_type = ModelType::llm;
  std::optional<ModelFormat> format;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> local_path;
  ModelStatus status = ModelStatus::available;
  double download_pct = 0.0;
  bool is_baseline = false;

  bool operator==(const ModelRecord&) const = default;

  // The eleven keys in field order; absent values are null.
  [[nodiscard]] Json to_json() const;
  // The same object read back (command replies, tests).
  [[nodiscard]] static std::expected<ModelRecord, std::string> from_json(const Json& value);
};

// A list of records as a JSON array, in list order.
[[nodiscard]] Json to_json(const std::vector<ModelRecord>& records);

}  // namespace tv::models
