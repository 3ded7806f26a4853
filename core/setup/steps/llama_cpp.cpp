// Clones llama.cpp and builds its server with CUDA into ~/.tolvanger/llama.cpp.
#include "core/setup/steps/list.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

// Fills setup/llama_cpp.sh through script_with_sources with the llama.cpp repository and ref from
// the settings.
Result<std::string> llama_cpp_script(const SourceSettings& s) {
  return script_with_sources("setup/llama_cpp.sh", s,
                             {{"LLAMA_CPP_REPOSITORY", s.llama_cpp_repository}, {"LLAMA_CPP_REF", s.llama_cpp_ref}});
}

// The completion test only needs llama-server to exist as a file (test -f), while the verification
// needs it executable (test -x), so a binary without its execute bit counts as done but fails
// verification.
SetupStep llama_cpp_step() {
  return {.id = SetupStepId::llama_cpp,
          .name = "llama.cpp",
          .description = "Build llama.cpp inference server with CUDA support",
          .needs_reboot = [] { return false; },
          .is_complete = command_check("test -f ~/.tolvanger/llama.cpp/build/bin/llama-server"),
          .run = [](const std::string& distro,
                    const StepOutputSender& sender) { return run_sourced_script(distro, llama_cpp_script, sender); },
          .verify = command_check("test -x ~/.tolvanger/llama.cpp/build/bin/llama-server")};
}

}  // namespace tv::setup
