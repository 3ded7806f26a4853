#pragma once
// Proves that the Windows driver exposes the GPU inside the distribution by
// running nvidia-smi there; installs nothing.
#include "core/setup/step.hpp"

namespace tv::setup {

class GpuVerificationStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::gpu_verification; }
  [[nodiscard]] std::string name() const override { return "GPU Verification"; }
  [[nodiscard]] std::string description() const override { return "Verify NVIDIA GPU is accessible from WSL2"; }
  [[nodiscard]] bool requires_admin() const override { return false; }
  [[nodiscard]] bool needs_reboot() const override { return false; }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
};

}  // namespace tv::setup
