#pragma once
// The first setup step: WSL with a distribution that answers and has a user
// account. It installs WSL (elevated, through PowerShell) or Ubuntu (in a
// console, where the user creates the account) when needed, and records the
// distribution it ends up with in the configuration.
#include "core/setup/step.hpp"

namespace tv::setup {

class EnableWslStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::enable_wsl; }
  [[nodiscard]] std::string name() const override { return "Enable WSL2"; }
  [[nodiscard]] std::string description() const override { return "Install Windows Subsystem for Linux with Ubuntu"; }
  [[nodiscard]] bool requires_admin() const override { return true; }
  // Nothing answers yet: the result only counts after a restart.
  [[nodiscard]] bool needs_reboot() const override;
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override;
};

// The elevated install, exactly as PowerShell is asked for it.
inline constexpr const char* kElevatedWslInstall =
    "Start-Process 'wsl.exe' -ArgumentList '--install -d Ubuntu' -Verb RunAs -Wait";

}  // namespace tv::setup
