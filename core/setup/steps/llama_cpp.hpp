/*
 * Declares the llama.cpp step as a class whose texts and flags are answered inline, with its
 * completion test, run and verification only declared.
 */
#pragma once
// Clones llama.cpp and builds its server with CUDA into ~/.tolvanger/llama.cpp.
#include "core/setup/step.hpp"

namespace tv::setup {

class LlamaCppStep final : public SetupStep {
 public:
  [[nodiscard]] SetupStepId id() const override { return SetupStepId::llama_cpp; }
  [[nodiscard]] std::string name() const override { return "llama.cpp"; }
  [[nodiscard]] std::string description() const override { return "Build llama.cpp inference server with CUDA support"; }
  // Both flags are constant answers: the build asks for no administrator rights and never for a
  // restart.
  [[nodiscard]] bool requires_admin() const override { return false; }
  [[nodiscard]] bool needs_reboot() const override { return false; }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override;
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override;
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override;
};

}  // namespace tv::setup
