#include "core/setup/steps/llama_cpp.hpp"

#include "core/setup/sources.hpp"
#include "core/setup/steps/scripts.hpp"

namespace tv::setup {

Result<bool> LlamaCppStep::is_complete(const std::string& distro) const {
  return run_check(distro, "test -f ~/.tolvanger/llama.cpp/build/bin/llama-server");
}

Result<void> LlamaCppStep::run(const std::string& distro, StepOutputSender sender) const {
  auto sources = source_settings();
  if (!sources) return fail(sources.error());
  auto script = llama_cpp_script(*sources);
  if (!script) return fail(script.error());
  return run_wsl_script(distro, *script, sender);
}

Result<bool> LlamaCppStep::verify(const std::string& distro) const {
  return run_check(distro, "test -x ~/.tolvanger/llama.cpp/build/bin/llama-server");
}

}  // namespace tv::setup
