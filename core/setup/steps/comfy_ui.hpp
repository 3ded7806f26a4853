#pragma once
// Clones ComfyUI into ~/.tolvanger/ComfyUI with its own virtual environment,
// a PyTorch build that suits the GPU, its requirements and (failures allowed)
// the two video extensions.
#include "core/setup/step.hpp"

namespace tv::setup {

class ComfyUiStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::comfy_ui; }
  [[nodiscard]] std::string name() const override { return "ComfyUI"; }
  [[nodiscard]] std::string description() const override { return "Install ComfyUI for image and video generation (includes PyTorch)"; }
  [[nodiscard]] bool requires_admin() const override { return false; }
  [[nodiscard]] bool needs_reboot() const override { return false; }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override;
};

}  // namespace tv::setup
