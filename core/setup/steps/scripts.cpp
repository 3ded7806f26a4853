#include "core/setup/steps/scripts.hpp"

#include "core/setup/script_text.hpp"
#include "core/util/resources.hpp"

namespace tv::setup {

Result<std::string> script_with_sources(std::string_view name, const SourceSettings& s, ScriptValues values) {
  if (auto ok = check_sources(s); !ok) return fail(ok.error());
  return fill_script(resources::get(name), values);
}

Result<void> run_built_script(const std::string& distro, const Result<std::string>& script,
                              const StepOutputSender& sender, ScriptUser user) {
  if (!script) return fail(script.error());
  return run_wsl_script(distro, *script, sender, user);
}

}  // namespace tv::setup
