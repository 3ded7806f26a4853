#include "core/models/detection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/models/layout.hpp"
#include "platform/fd.hpp"
#include "platform/os_text.hpp"
#include "core/util/text.hpp"

namespace tv::models {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEndOfFile = "Unexpected end of file";

// Invalid UTF-8 is replaced before the search, but a replaced sequence never
// holds an ASCII byte, and every marker is ASCII: searching the raw bytes
// gives the same answer without a decoded copy.
bool has(std::string_view header, std::string_view marker) { return header.find(marker) != std::string_view::npos; }

bool has_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (has(s, n)) return true;
  return false;
}

Result<void> read_exact(int fd, char* out, std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out + done, static_cast<std::size_t>(n - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    if (r == 0) return fail(kEndOfFile);
    done += static_cast<std::uint64_t>(r);
  }
  return {};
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
  const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(platform::os_error_text(errno));
  const int raw = fd.get();
  unsigned char len_bytes[8];
  if (auto r = read_exact(raw, reinterpret_cast<char*>(len_bytes), sizeof len_bytes); !r) return fail(r.error());
  std::uint64_t declared = 0;
  for (int i = 7; i >= 0; --i) declared = (declared << 8) | len_bytes[i];
  const std::uint64_t wanted = std::min(declared, kHeaderCap);
  struct stat st {};
  if (::fstat(raw, &st) != 0) return fail(platform::os_error_text(errno));
  // The length comes from the file: never trust it with an allocation.
  if (S_ISREG(st.st_mode) && wanted > static_cast<std::uint64_t>(st.st_size) - 8) return fail(kEndOfFile);
  std::string header(static_cast<std::size_t>(wanted), '\0');
  if (auto r = read_exact(raw, header.data(), wanted); !r) return fail(r.error());
  return header;
}

Result<std::string> detect_checkpoint_type(std::string_view file_name, const ModelsDirSource& models_dir) {
  if (auto hint = checkpoint_name_hint(file_name)) return std::string(*hint);
  auto dir = models_dir();
  if (!dir) return fail(dir.error());
  // A name that would leave the folder is answered like a missing file.
  if (!stays_inside(file_name)) return std::string("unknown");
  const fs::path path = *dir / std::string(kImageFolder) / std::string(file_name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("unknown");
  if (file_extension(path.filename().native()) != "safetensors") return std::string("unknown");
  auto header = read_safetensors_header(path);
  if (!header) return fail(header.error());
  return std::string(classify_checkpoint_keys(*header));
}

Json DetectionResult::to_json() const {
  return Json{{"filename", filename}, {"architecture", architecture}, {"description", description}};
}

Result<DetectionResult> detect_lora_type(std::string_view file_name, const fs::path& models_dir) {
  if (!stays_inside(file_name)) return fail("Invalid filename");
  const fs::path path = models_dir / std::string(kLoraFolder) / std::string(file_name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("LoRA file not found: {}", text::utf8_lossy(path.native()));
  auto header = read_safetensors_header(path);
  if (!header) return fail(header.error());
  const std::string_view arch = classify_lora_keys(*header);
  return DetectionResult{std::string(file_name), std::string(arch), std::string(lora_description(arch))};
}

}  // namespace tv::models
