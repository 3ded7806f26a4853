#include "core/setup/sources.hpp"

#include <string_view>

namespace tv::setup {
namespace {

bool address_char_ok(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("\"'`\\<>{}|^").find(c) == std::string_view::npos;
}

Result<void> check_address(std::string_view name, std::string_view value) {
  constexpr std::string_view scheme = "https://";
  if (!value.starts_with(scheme)) return fail("Invalid {} \"{}\": only https:// addresses are allowed", name, value);
  std::string_view rest = value.substr(scheme.size());
  if (rest.empty() || rest.front() == '/') return fail("Invalid {} \"{}\": no host", name, value);
  if (value.ends_with('/')) return fail("Invalid {} \"{}\": must not end in /", name, value);
  for (char c : value)
    if (!address_char_ok(c)) return fail("Invalid {} \"{}\": unexpected character", name, value);
  return {};
}

bool ref_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

Result<void> check_ref(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  bool ok = value.front() != '-' && value.front() != '/' && value.find("..") == std::string_view::npos;
  for (char c : value) ok = ok && ref_char_ok(c);
  if (!ok) return fail("Invalid {} \"{}\": not a branch, tag or commit name", name, value);
  return {};
}

}  // namespace

SourceSettings default_sources() {
  return SourceSettings{
      .cuda_repository = "https://developer.download.nvidia.com",
      .nvidia_developer = "https://developer.nvidia.com",
      .llama_cpp_repository = "https://github.com/ggml-org/llama.cpp",
      .llama_cpp_ref = "",
      .comfyui_repository = "https://github.com/comfyanonymous/ComfyUI",
      .comfyui_ref = "",
      .video_helper_suite_repository = "https://github.com/Kosinkadink/ComfyUI-VideoHelperSuite",
      .video_helper_suite_ref = "",
      .frame_interpolation_repository = "https://github.com/Fannovel16/ComfyUI-Frame-Interpolation",
      .frame_interpolation_ref = "",
      .pytorch_index = "https://download.pytorch.org",
  };
}

const SourceSettings& source_settings() {
  static const SourceSettings settings = default_sources();
  return settings;
}

Result<void> check_sources(const SourceSettings& s) {
  const std::pair<std::string_view, const std::string*> addresses[] = {
      {"CUDA repository address", &s.cuda_repository},
      {"NVIDIA developer site address", &s.nvidia_developer},
      {"llama.cpp repository address", &s.llama_cpp_repository},
      {"ComfyUI repository address", &s.comfyui_repository},
      {"VideoHelperSuite repository address", &s.video_helper_suite_repository},
      {"Frame-Interpolation repository address", &s.frame_interpolation_repository},
      {"PyTorch wheel index address", &s.pytorch_index},
  };
  for (const auto& [name, value] : addresses)
    if (auto r = check_address(name, *value); !r) return r;
  const std::pair<std::string_view, const std::string*> refs[] = {
      {"llama.cpp ref", &s.llama_cpp_ref},
      {"ComfyUI ref", &s.comfyui_ref},
      {"VideoHelperSuite ref", &s.video_helper_suite_ref},
      {"Frame-Interpolation ref", &s.frame_interpolation_ref},
  };
  for (const auto& [name, value] : refs)
    if (auto r = check_ref(name, *value); !r) return r;
  return {};
}

}  // namespace tv::setup
