// Clones llama.cpp and builds its server with CUDA into ~/.tolvanger/llama.cpp.
#include "core/setup/steps/scripts.hpp"
#include "core/setup/steps/table.hpp"

namespace tv::setup {

Result<std::string> llama_cpp_script(const SourceSettings& s) {
  return script_with_sources("setup/llama_cpp.sh", s,
                             {{"LLAMA_CPP_REPOSITORY", s.llama_cpp_repository}, {"LLAMA_CPP_REF", s.llama_cpp_ref}});
}

template <>
const StepFacts& facts_of<SetupStepId::llama_cpp>() {
  static constexpr StepFacts kFacts{.name = "llama.cpp",
                                    .description = "Build llama.cpp inference server with CUDA support",
                                    .installed_check = "test -f ~/.tolvanger/llama.cpp/build/bin/llama-server",
                                    .verified_check = "test -x ~/.tolvanger/llama.cpp/build/bin/llama-server",
                                    .sourced_script = llama_cpp_script};
  return kFacts;
}

}  // namespace tv::setup
