// Clones llama.cpp and builds its server with CUDA into ~/.tolvanger/llama.cpp.
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

Result<std::string> llama_cpp_script(const SourceSettings& s) {
  return script_with_sources("setup/llama_cpp.sh", s,
                             {{"LLAMA_CPP_REPOSITORY", s.llama_cpp_repository}, {"LLAMA_CPP_REF", s.llama_cpp_ref}});
}

}  // namespace tv::setup
