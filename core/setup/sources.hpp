#pragma once
// Where the setup scripts fetch from: NVIDIA's CUDA package repository, the
// four source repositories and the PyTorch wheel index, plus the page the GPU
// check names when it fails. They are settings, not part of the scripts: the
// paths under them are fixed by the scripts, the bases are chosen here.
#include <string>

#include "core/util/result.hpp"

namespace tv::setup {

struct SourceSettings {
  std::string cuda_repository;   // base; the keyring lies under /compute/cuda/repos/wsl-ubuntu/x86_64/
  std::string nvidia_developer;  // base of NVIDIA's developer site; the CUDA-on-WSL page is /cuda/wsl
  std::string llama_cpp_repository;
  std::string llama_cpp_ref;     // branch, tag or full commit id; empty: the default branch
  std::string comfyui_repository;
  std::string comfyui_ref;
  std::string video_helper_suite_repository;
  std::string video_helper_suite_ref;
  std::string frame_interpolation_repository;
  std::string frame_interpolation_ref;
  std::string pytorch_index;     // base; the indexes are /whl/cu124 and /whl/cu128

  [[nodiscard]] std::string cuda_wsl_page() const { return nvidia_developer + "/cuda/wsl"; }
};

// The public addresses every installation uses.
[[nodiscard]] SourceSettings default_sources();

// The settings the steps run with.
[[nodiscard]] const SourceSettings& source_settings();

// Every address must be https:// with a host and no blanks, quotes or control
// characters, and must not end in "/" (the fixed paths are appended); every
// ref is empty or a plain branch, tag or commit name.
[[nodiscard]] Result<void> check_sources(const SourceSettings& s);

}  // namespace tv::setup
