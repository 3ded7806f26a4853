#pragma once
// Installs, as root, the distribution's packages the later steps build and
// run with (Python with pip and venv, Git, CMake and the compilers, wget,
// curl, ffmpeg, lsof), after clearing what an interrupted attempt left.
#include "core/setup/step.hpp"

namespace tv::setup {

class SystemPackagesStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::system_packages; }
  [[nodiscard]] std::string name() const override { return "System Packages"; }
  [[nodiscard]] std::string description() const override { return "Install Python, cmake, git, and build tools in WSL"; }
  [[nodiscard]] bool requires_admin() const override { return false; }
  [[nodiscard]] bool needs_reboot() const override { return false; }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override;
};

}  // namespace tv::setup
