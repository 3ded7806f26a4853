#include "core/setup/sources.hpp"

#include <cstdlib>
#include <string_view>

#include "core/util/address.hpp"
#include "core/util/printable.hpp"

namespace tv::setup {
namespace {

enum class Kind { base, page, ref };

bool ref_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

Result<void> check_ref(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  bool ok = value.front() != '-' && value.front() != '/' && value.find("..") == std::string_view::npos;
  for (char c : value) ok = ok && ref_char_ok(c);
  if (!ok) return fail("Invalid {} \"{}\": not a branch, tag or commit name", name, text::printable(value));
  return {};
}

Result<void> check(std::string_view name, std::string_view value, Kind kind) {
  if (kind == Kind::ref) return check_ref(name, value);
  return address::check(name, value, {.base = kind == Kind::base});
}

struct Setting {
  std::string_view label;     // how a message names a default
  std::string_view variable;  // the environment variable replacing it
  std::string SourceSettings::*field;
  Kind kind;
};

constexpr Setting kSettings[] = {
    {"CUDA repository address", kCudaRepositoryVar, &SourceSettings::cuda_repository, Kind::base},
    {"CUDA-on-WSL page address", kCudaWslPageVar, &SourceSettings::cuda_wsl_page, Kind::page},
    {"llama.cpp repository address", kLlamaCppRepositoryVar, &SourceSettings::llama_cpp_repository, Kind::base},
    {"ComfyUI repository address", kComfyUiRepositoryVar, &SourceSettings::comfyui_repository, Kind::base},
    {"VideoHelperSuite repository address", kVideoHelperSuiteRepositoryVar,
     &SourceSettings::video_helper_suite_repository, Kind::base},
    {"Frame-Interpolation repository address", kFrameInterpolationRepositoryVar,
     &SourceSettings::frame_interpolation_repository, Kind::base},
    {"PyTorch wheel index address", kPytorchIndexVar, &SourceSettings::pytorch_index, Kind::base},
    {"llama.cpp ref", kLlamaCppRefVar, &SourceSettings::llama_cpp_ref, Kind::ref},
    {"ComfyUI ref", kComfyUiRefVar, &SourceSettings::comfyui_ref, Kind::ref},
    {"VideoHelperSuite ref", kVideoHelperSuiteRefVar, &SourceSettings::video_helper_suite_ref, Kind::ref},
    {"Frame-Interpolation ref", kFrameInterpolationRefVar, &SourceSettings::frame_interpolation_ref, Kind::ref},
};

}  // namespace

SourceSettings default_sources() {
  return SourceSettings{
      .cuda_repository = "https://developer.download.nvidia.com",
      .cuda_wsl_page = "https://developer.nvidia.com/cuda/wsl",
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

Result<SourceSettings> source_settings() {
  SourceSettings s = default_sources();
  for (const auto& setting : kSettings) {
    const char* value = std::getenv(std::string(setting.variable).c_str());
    if (!value) continue;
    if (auto ok = check(setting.variable, value, setting.kind); !ok) return std::unexpected(ok.error());
    s.*setting.field = value;
  }
  return s;
}

Result<void> check_sources(const SourceSettings& s) {
  for (const auto& setting : kSettings)
    if (auto ok = check(setting.label, s.*setting.field, setting.kind); !ok) return ok;
  return {};
}

}  // namespace tv::setup
