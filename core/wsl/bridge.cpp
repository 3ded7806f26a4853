#include "core/wsl/bridge.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "core/util/log.hpp"
#include "core/util/resources.hpp"
#include "core/util/template.hpp"
#include "core/util/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv::wsl {
namespace {

constexpr const char* kTarget = "tolvanger::wsl::bridge";
constexpr const char* kLaunchScript = "orchestrator-launch.sh";

// One wsl.exe run whose own output is read; none when it cannot start.
std::optional<platform::Output> run_wsl(std::vector<std::string> args, bool discard = false) {
  platform::RunOptions options;
  options.discard_output = discard;
  auto r = platform::run(platform::Command{"wsl.exe", std::move(args)}, options);
  if (!r) {
    log::debug(kTarget, "wsl.exe could not start: {}", r.error().full());
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace

Result<std::string> WslBridge::exec(const std::vector<std::string>& args) const {
  platform::Command cmd{"wsl.exe", {"-d", config_.wsl_distro, "--"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = platform::run(cmd);
  if (!out) return fail(std::move(out.error()).context("Failed to execute wsl.exe"));
  if (out->exit_code != 0) return fail("WSL command failed: {}", text::utf8_lossy(out->err));
  return text::utf8_lossy(out->out);
}

std::string WslBridge::orchestrator_url(std::string_view path) const {
  return fmt::format("http://localhost:{}{}", config_.orchestrator_port, path);
}

Result<std::string> WslBridge::launch_script() const {
  // Filled in one pass and quoted, so that bash takes the models folder
  // literally, whatever it holds (another placeholder's name among it).
  return text::fill_placeholders(resources::get("orchestrator-launch.sh.in"),
                                 {
                                     {"ORCHESTRATOR_PORT", std::to_string(config_.orchestrator_port)},
                                     {"MODELS_DIR", to_wsl_path(config_.models_dir)},
                                     {"LLM_SERVER_PORT", std::to_string(config_.llm_server_port)},
                                     {"COMFYUI_PORT", std::to_string(config_.comfyui_port)},
                                 });
}

Result<void> WslBridge::start_orchestrator() const {
  auto script = launch_script();
  if (!script) return fail(std::move(script.error()).context("Failed to write launch script"));
  const auto dir = platform::app_data_dir();
  // A folder that cannot be made shows up as the write failure below.
  (void)platform::create_private_dir(dir);
  const auto script_path = dir / kLaunchScript;
  if (auto w = platform::write_file_atomic(script_path, *script, 0600); !w)
    return fail(std::move(w.error()).context("Failed to write launch script"));

  auto out = platform::run(platform::Command{"wsl.exe", {"-d", config_.wsl_distro, "--", "bash", to_wsl_path(script_path)}});
  if (!out) return fail(std::move(out.error()).context("Failed to start orchestrator"));
  const std::string stdout_text = text::utf8_lossy(out->out);
  const std::string stderr_text = text::utf8_lossy(out->err);
  log::info(kTarget, "Orchestrator launch: {}", text::trim(stdout_text));
  if (out->exit_code == 0) return {};
  log::error(kTarget, "Orchestrator launch stderr: {}", stderr_text);
  return fail("Orchestrator failed to start: {}", stderr_text);
}

Result<void> WslBridge::stop_backend(std::string_view backend) const {
  auto url = orchestrator_url(fmt::format("/stop/{}", text::percent_encode(backend)));
  auto r = client_.post(std::move(url), std::nullopt, std::chrono::seconds(10));
  if (!r) return fail(std::move(r.error()).context("Failed to stop backend"));
  return {};
}

tv::Json WslStatus::to_json() const {
  tv::Json j = tv::Json::object();
  j["installed"] = installed;
  j["version"] = version ? tv::Json(*version) : tv::Json(nullptr);
  j["distros"] = tv::Json::array();
  for (const auto& d : distros) j["distros"].push_back(d.to_json());
  j["gpu_accessible"] = gpu_accessible;
  return j;
}

WslStatus check_wsl_status() {
  WslStatus status;
  auto probe = run_wsl({"--version"}, true);
  if (!probe || probe->exit_code != 0) return status;
  status.installed = true;

  if (auto v = run_wsl({"--version"})) {
    std::string text = decode_wsl_output(v->out);
    if (!text.empty()) {
      std::string_view first(text);
      first = first.substr(0, first.find('\n'));
      status.version = std::string(trim_unicode_space(first));
    }
  }
  // A list that fails prints a message (no WSL, no distribution), whose
  // lines are not distributions.
  if (auto list = run_wsl({"--list", "--verbose"}); list && list->exit_code == 0)
    status.distros = parse_wsl_list_verbose(decode_wsl_output(list->out));
  if (status.distros.empty()) return status;

  const WslDistro* chosen = &status.distros.front();
  for (const auto& d : status.distros)
    if (d.is_default) {
      chosen = &d;
      break;
    }
  auto gpu = run_wsl({"-d", chosen->name, "--", "nvidia-smi"}, true);
  status.gpu_accessible = gpu && gpu->exit_code == 0;
  return status;
}

}  // namespace tv::wsl
