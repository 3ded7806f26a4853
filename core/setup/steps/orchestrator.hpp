#pragma once
// Installs the orchestrator service: copies its text from the executable into
// ~/.tolvanger/orchestrator, gives it a virtual environment and installs the
// three packages it imports. The service itself is never started here.
#include <string_view>

#include "core/setup/step.hpp"

namespace tv::setup {

class OrchestratorStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::orchestrator; }
  [[nodiscard]] std::string name() const override { return "Orchestrator"; }
  [[nodiscard]] std::string description() const override { return "Set up the backend service manager"; }
  [[nodiscard]] bool requires_admin() const override { return false; }
  [[nodiscard]] bool needs_reboot() const override { return false; }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override;
};

}  // namespace tv::setup
