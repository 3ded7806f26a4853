#pragma once
// Writes the Linux side's environment: ~/.tolvanger/config.sh, the models
// folder (created when missing) and ComfyUI's extra model paths.
#include "core/setup/step.hpp"

namespace tv::setup {

class WslConfigStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::wsl_config; }
  [[nodiscard]] std::string name() const override { return "WSL Configuration"; }
  [[nodiscard]] std::string description() const override { return "Write environment configuration for Tolvanger backends"; }
  [[nodiscard]] bool requires_admin() const override { return false; }
  [[nodiscard]] bool needs_reboot() const override { return false; }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override;
};

}  // namespace tv::setup
