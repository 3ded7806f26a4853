#include "core/models/layout.hpp"

#include "core/util/text.hpp"

namespace tv::models {
namespace {

// Windows opens a device for these, whatever follows the first dot, and
// with blanks before it, in any case.
bool device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = text::ascii_lower(stem);
  for (std::string_view device : {"con", "prn", "aux", "nul"})
    if (lower == device) return true;
  if (lower.size() < 4) return false;
  const std::string_view head = std::string_view(lower).substr(0, 3), digit = std::string_view(lower).substr(3);
  if (head != "com" && head != "lpt") return false;
  if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

bool portable_component(std::string_view component, std::size_t longest) {
  if (component.empty() || component.size() > longest) return false;
  for (const char c : component)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos)
      return false;
  if (component.back() == '.' || component.back() == ' ') return false;
  return !device_name(component);
}

}  // namespace

std::filesystem::path registry_path(const std::filesystem::path& models_dir) { return models_dir / kRegistryFileName; }

std::string_view type_folder(ModelType type) {
  switch (type) {
    case ModelType::llm: return "llm";
    case ModelType::image_gen: return "image";
    case ModelType::video_gen: return "video";
  }
  return "llm";
}

std::string_view file_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

std::string display_name(std::string_view file_name, std::string_view extension) {
  const std::string pattern = "." + std::string(extension);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = file_name.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(file_name.substr(pos, hit - pos));
    pos = hit + pattern.size();
  }
  out.append(file_name.substr(pos));
  return out;
}

std::optional<ModelFormat> format_for_extension(std::string_view extension) {
  if (extension == "gguf") return ModelFormat::gguf;
  if (extension == "safetensors") return ModelFormat::safetensors;
  return std::nullopt;
}

std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  auto p = final_path;
  p += kPartialSuffix;
  return p;
}

bool stays_inside(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  // "C:" and the like: a drive, wherever the path is later read.
  if (name.size() >= 2 && name[1] == ':' && static_cast<unsigned char>(name[0]) < 0x80) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool portable_name(std::string_view name) {
  constexpr std::size_t kLongestFolderName = 255;
  for (;;) {
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return portable_component(name, kLongestFileName);
    if (!portable_component(name.substr(0, slash), kLongestFolderName)) return false;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace tv::models
