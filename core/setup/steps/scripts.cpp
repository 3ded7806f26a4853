#include "core/setup/steps/scripts.hpp"

#include "core/setup/script_text.hpp"
#include "core/util/resources.hpp"

namespace tv::setup {
namespace {

Result<std::string> with_sources(std::string_view name, const SourceSettings& s, ScriptValues values) {
  if (auto ok = check_sources(s); !ok) return fail(ok.error());
  return fill_script(resources::get(name), values);
}

}  // namespace

Result<std::string> system_packages_script() { return fill_script(resources::get("setup/system_packages.sh"), {}); }

Result<std::string> cuda_toolkit_script(const SourceSettings& s) {
  return with_sources("setup/cuda_toolkit.sh", s, {{"CUDA_REPOSITORY", s.cuda_repository}});
}

Result<std::string> llama_cpp_script(const SourceSettings& s) {
  return with_sources("setup/llama_cpp.sh", s,
                      {{"LLAMA_CPP_REPOSITORY", s.llama_cpp_repository}, {"LLAMA_CPP_REF", s.llama_cpp_ref}});
}

Result<std::string> comfy_ui_script(const SourceSettings& s) {
  return with_sources("setup/comfy_ui.sh", s,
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

Result<std::string> orchestrator_dirs_script() { return fill_script(resources::get("setup/orchestrator_dirs.sh"), {}); }

Result<std::string> orchestrator_copy_script(std::string_view source) {
  return fill_script(resources::get("setup/orchestrator_copy.sh"), {{"SOURCE", std::string(source)}});
}

Result<std::string> orchestrator_venv_script() { return fill_script(resources::get("setup/orchestrator_venv.sh"), {}); }

Result<std::string> orchestrator_deps_script() { return fill_script(resources::get("setup/orchestrator_deps.sh"), {}); }

Result<std::string> wsl_config_script(std::string_view models_dir) {
  return fill_script(resources::get("setup/wsl_config.sh"),
                     {{"MODELS_DIR", std::string(models_dir)}, {"MODELS_DIR_YAML", yaml_scalar(models_dir)}});
}

}  // namespace tv::setup
