#include "core/setup/steps/table.hpp"

#include <array>

#include "core/setup/runner.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {
namespace {

// One row per step: who it is, what says its work is there, what it runs.
// clang-format off
constexpr std::array kSteps{
    StepFacts{.id = SetupStepId::enable_wsl, .name = "Enable WSL2",
              .description = "Install Windows Subsystem for Linux with Ubuntu", .requires_admin = true,
              .run = steps::enable_wsl::run, .is_complete = steps::enable_wsl::is_complete,
              .verify = steps::enable_wsl::verify, .needs_reboot = steps::enable_wsl::needs_reboot},
    // Five of the ten packages stand for the whole list.
    StepFacts{.id = SetupStepId::system_packages, .name = "System Packages",
              .description = "Install Python, cmake, git, and build tools in WSL",
              .installed_check = "dpkg -s python3 cmake build-essential git ffmpeg >/dev/null 2>&1",
              .script = system_packages_script, .script_user = ScriptUser::root},
    StepFacts{.id = SetupStepId::gpu_verification, .name = "GPU Verification",
              .description = "Verify NVIDIA GPU is accessible from WSL2",
              .installed_check = "nvidia-smi >/dev/null 2>&1", .run = steps::gpu_verification::run},
    StepFacts{.id = SetupStepId::cuda_toolkit, .name = "CUDA Toolkit",
              .description = "Install NVIDIA CUDA toolkit for GPU computing",
              .installed_check = "dpkg -l cuda-toolkit 2>/dev/null | grep -q ^ii",
              .verified_check = "export PATH=/usr/local/cuda/bin:$PATH && nvcc --version >/dev/null 2>&1",
              .sourced_script = cuda_toolkit_script, .script_user = ScriptUser::root},
    StepFacts{.id = SetupStepId::llama_cpp, .name = "llama.cpp",
              .description = "Build llama.cpp inference server with CUDA support",
              .installed_check = "test -f ~/.tolvanger/llama.cpp/build/bin/llama-server",
              .verified_check = "test -x ~/.tolvanger/llama.cpp/build/bin/llama-server",
              .sourced_script = llama_cpp_script},
    StepFacts{.id = SetupStepId::comfy_ui, .name = "ComfyUI",
              .description = "Install ComfyUI for image and video generation (includes PyTorch)",
              .installed_check = "test -f ~/.tolvanger/ComfyUI/venv/bin/python3",
              .verified_check = "~/.tolvanger/ComfyUI/venv/bin/python3 -c 'import torch; assert "
                                "torch.cuda.is_available()' 2>/dev/null",
              .sourced_script = comfy_ui_script},
    StepFacts{.id = SetupStepId::orchestrator, .name = "Orchestrator",
              .description = "Set up the backend service manager",
              .installed_check = "test -f $HOME/.tolvanger/orchestrator/venv/bin/python3",
              .run = steps::orchestrator::run},
    StepFacts{.id = SetupStepId::wsl_config, .name = "WSL Configuration",
              .description = "Write environment configuration for Tolvanger backends",
              .installed_check = "test -f ~/.tolvanger/config.sh", .run = steps::wsl_config::run},
};
// clang-format on

// A table row as the runner's step interface.
class TableStep final : public SetupStep {
 public:
  explicit TableStep(const StepFacts& facts) : f_(facts) {}
  [[nodiscard]] SetupStepId id() const override { return f_.id; }
  [[nodiscard]] std::string name() const override { return std::string(f_.name); }
  [[nodiscard]] std::string description() const override { return std::string(f_.description); }
  [[nodiscard]] bool requires_admin() const override { return f_.requires_admin; }
  [[nodiscard]] bool needs_reboot() const override { return f_.needs_reboot != nullptr && f_.needs_reboot(); }
  [[nodiscard]] Result<bool> is_complete(const std::string& distro) const override {
    if (f_.is_complete != nullptr) return f_.is_complete(distro);
    return run_check(distro, f_.installed_check);
  }
  [[nodiscard]] Result<void> run(const std::string& distro, StepOutputSender sender) const override {
    if (f_.script != nullptr) return run_built_script(distro, f_.script(), sender, f_.script_user);
    if (f_.sourced_script == nullptr) return f_.run(distro, sender);
    auto sources = source_settings();
    if (!sources) return fail(sources.error());
    return run_built_script(distro, f_.sourced_script(*sources), sender, f_.script_user);
  }
  [[nodiscard]] Result<bool> verify(const std::string& distro) const override {
    if (f_.verify != nullptr) return f_.verify(distro);
    if (f_.verified_check.empty()) return is_complete(distro);
    return run_check(distro, f_.verified_check);
  }

 private:
  const StepFacts& f_;
};

}  // namespace

std::span<const StepFacts> step_table() { return kSteps; }

const SetupStep& step_of(SetupStepId id) {
  static const StepList kRows = make_step_list();
  for (const auto& row : kRows)
    if (row->id() == id) return *row;
  return *kRows.front();  // unreachable: every id has a row
}

StepList make_step_list() {
  StepList list;
  for (const auto& facts : kSteps) list.push_back(std::make_unique<TableStep>(facts));
  return list;
}

}  // namespace tv::setup
