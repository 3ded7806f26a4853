// Clones ComfyUI into ~/.tolvanger/ComfyUI with its own virtual environment,
// a PyTorch build that suits the GPU, its requirements and (failures allowed)
// the two video extensions.
#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

// Passes the script resource name, the settings and seven name-value pairs to script_with_sources,
// each value taken straight from the matching field of the settings: two per repository and ref,
// plus the PyTorch index.
Result<std::string> comfy_ui_script(const SourceSettings& s) {
  return script_with_sources("setup/comfy_ui.sh", s,
                             {
                                 {"COMFYUI_REPOSITORY", s.comfyui_repository},
                                 {"COMFYUI_REF", s.comfyui_ref},
                                 {"VIDEO_HELPER_SUITE_REPOSITORY", s.video_helper_suite_repository},
                                 {"VIDEO_HELPER_SUITE_REF", s.video_helper_suite_ref},
                                 {"FRAME_INTERPOLATION_REPOSITORY", s.frame_interpolation_repository},
                                 {"FRAME_INTERPOLATION_REF", s.frame_interpolation_ref},
                                 {"PYTORCH_INDEX", s.pytorch_index},
                             });
}

// The two tests differ: the completion test only asks whether the virtual environment's python3
// exists, while the verification runs it to import torch and assert that CUDA is available, so an
// environment whose torch sees no GPU passes the first but not the second. The run gives no
// ScriptUser, unlike the CUDA step's root.
SetupStep comfy_ui_step() {
  return {.id = SetupStepId::comfy_ui,
          .name = "ComfyUI",
          .description = "Install ComfyUI for image and video generation (includes PyTorch)",
          .needs_reboot = [] { return false; },
          .is_complete = command_check("test -f ~/.tolvanger/ComfyUI/venv/bin/python3"),
          .run = [](const std::string& distro,
                    const StepOutputSender& sender) { return run_sourced_script(distro, comfy_ui_script, sender); },
          .verify = command_check("~/.tolvanger/ComfyUI/venv/bin/python3 -c 'import torch; assert "
                                  "torch.cuda.is_available()' 2>/dev/null")};
}

}  // namespace tv::setup
