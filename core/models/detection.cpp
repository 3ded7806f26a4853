#include "core/models/detection.hpp"

#include <array>

#include "core/models/layout.hpp"
#include "core/util/text.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::models {
namespace {

namespace fs = std::filesystem;

// Invalid UTF-8 is replaced before the search, but a replaced sequence never
// holds an ASCII byte, and every marker is ASCII: searching the raw bytes
// gives the same answer without a decoded copy.
bool has(std::string_view header, std::string_view marker) { return header.find(marker) != std::string_view::npos; }

bool has_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (has(s, n)) return true;
  return false;
}

std::string_view lora_description(std::string_view arch) {
  if (arch == "flux") return "Flux model LoRA \u2014 requires a Flux base checkpoint";
  if (arch == "sdxl") return "SDXL LoRA \u2014 use with SDXL checkpoints (e.g. RealVisXL)";
  if (arch == "sd15") return "SD 1.5 LoRA \u2014 use with Stable Diffusion 1.5 checkpoints";
  return "Unknown architecture \u2014 may not be compatible";
}

}  // namespace

std::string_view classify_checkpoint_keys(std::string_view h) {
  if ((has(h, "transformer_blocks") && has(h, "img_mlp")) || has_any(h, {"double_blocks", "single_blocks"}))
    return "flux";
  if (has_any(h, {"conditioner.embedders.1", "output_blocks.8", "model.diffusion_model.input_blocks.7"})) return "sdxl";
  if (has(h, "model.diffusion_model")) return "sd15";
  if (has(h, "transformer_blocks")) return "flux";
  return "unknown";
}

std::string_view classify_lora_keys(std::string_view h) {
  if (has(h, "transformer_blocks") && has(h, "img_mlp")) return "flux";
  if (has_any(h, {"lora_te2", "output_blocks.8"})) return "sdxl";
  if (has_any(h, {"input_blocks", "lora_te1", "lora_unet"})) return "sd15";
  if (has(h, "transformer_blocks")) return "flux";
  return "unknown";
}

std::optional<std::string_view> checkpoint_name_hint(std::string_view file_name) {
  // Every character whose Unicode lower case is ASCII lower-cases into a
  // letter no hint holds, or into one followed by a combining mark, so ASCII
  // lower-casing answers exactly as the full mapping would.
  const std::string lower = text::ascii_lower(file_name);
  if (has(lower, "flux")) return "flux";
  if (has_any(lower, {"sdxl", "xl_", "realvis"})) return "sdxl";
  if (has_any(lower, {"sd_1", "sd-1", "v1-5", "sd15"})) return "sd15";
  return std::nullopt;
}

Result<std::string> read_safetensors_header(const fs::path& path) {
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return fail(file.error());
  std::array<char, 8> len_bytes{};
  if (auto r = file->read_exact(len_bytes); !r) return fail(r.error());
  std::uint64_t declared = 0;
  for (int i = 7; i >= 0; --i) declared = (declared << 8) | static_cast<unsigned char>(len_bytes[i]);
  const std::uint64_t wanted = std::min(declared, kHeaderCap);
  // The length comes from the file: never trust it with an allocation.
  if (file->size() < 8 || wanted > file->size() - 8) return fail(std::string(platform::kUnexpectedEnd));
  std::string header(static_cast<std::size_t>(wanted), '\0');
  if (auto r = file->read_exact(header); !r) return fail(r.error());
  return header;
}

Result<std::string> detect_checkpoint_type(std::string_view file_name, const ModelsDirSource& models_dir) {
  if (auto hint = checkpoint_name_hint(file_name)) return std::string(*hint);
  auto dir = models_dir();
  if (!dir) return fail(dir.error());
  // A name that would leave the folder is answered like a missing file.
  if (!stays_inside(file_name)) return std::string("unknown");
  const fs::path path = *dir / kImageFolder / platform::path_from_utf8(file_name);
  auto info = platform::file_info(path);
  if (!info || !*info) return std::string("unknown");
  if (file_extension(platform::path_to_utf8(path.filename())) != "safetensors") return std::string("unknown");
  // A FIFO or a device holds no checkpoint: answered like a file of another
  // type, without opening it (which could wait for ever).
  if ((*info)->kind == platform::FileKind::other) return std::string("unknown");
  auto header = read_safetensors_header(path);
  if (!header) return fail(header.error());
  return std::string(classify_checkpoint_keys(*header));
}

const json_record::Table<DetectionResult>& DetectionResult::record_table() {
  namespace jr = json_record;
  static const jr::Table<DetectionResult> t("DetectionResult",
                                            {
                                                {"filename", jr::member(&DetectionResult::filename)},
                                                {"architecture", jr::member(&DetectionResult::architecture)},
                                                {"description", jr::member(&DetectionResult::description)},
                                            });
  return t;
}

Result<DetectionResult> detect_lora_type(std::string_view file_name, const fs::path& models_dir) {
  if (!stays_inside(file_name)) return fail("Invalid filename");
  const fs::path path = models_dir / kLoraFolder / platform::path_from_utf8(file_name);
  auto info = platform::file_info(path);
  if (!info || !*info) return fail("LoRA file not found: {}", text::utf8_lossy(platform::path_to_utf8(path)));
  auto header = read_safetensors_header(path);
  if (!header) return fail(header.error());
  const std::string_view arch = classify_lora_keys(*header);
  return DetectionResult{std::string(file_name), std::string(arch), std::string(lora_description(arch))};
}

}  // namespace tv::models
