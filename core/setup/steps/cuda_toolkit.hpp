#pragma once
// Installs NVIDIA's CUDA toolkit as root from NVIDIA's package repository for
// WSL-Ubuntu; the llama.cpp build compiles against it.
#include "core/setup/step.hpp"

namespace tv::setup {

class CudaToolkitStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::cuda_toolkit; }
  [[nodiscard]] std::string name() const override { return "CUDA Toolkit"; }
  [[nodiscard]] std::string description() const override { return "Install NVIDIA CUDA toolkit for GPU computing"; }
  [[nodiscard]] bool requires_admin() const override { return false; }
  [[nodiscard]] bool needs_reboot() const override { return false; }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override;
};

}  // namespace tv::setup
