#include "core/wsl/bridge.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/line_splitter.hpp"
#include "core/util/limits.hpp"
#include "core/util/log.hpp"
#include "core/util/quick_run.hpp"
#include "core/util/resources.hpp"
#include "core/util/template.hpp"
#include "core/util/text.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/command.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv::wsl {
namespace {

constexpr const char* kTarget = "tolvanger::wsl::bridge";
constexpr const char* kLaunchScript = "orchestrator-launch.sh";

// One of the status query's wsl.exe runs, each within the quick bound; none
// when it did not start or end in time (or printed too much).
std::optional<platform::Output> run_wsl(const platform::Command& cmd, const timeouts::Limits& limits,
                                        bool discard = false) {
  platform::RunOptions options;
  options.discard_output = discard;
  options.timeout = limits.quick_run;
  auto r = run_quick(cmd, options);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Result<std::string> WslBridge::exec(const std::vector<std::string>& args) const {
  auto out = platform::run(in_distro(config_.wsl_distro, args));
  if (!out) return fail(std::move(out.error()).context("Failed to execute wsl.exe"));
  // Standard error holds the program's own text, or wsl.exe's message when
  // the distribution could not run it.
  if (out->exit_code != 0) return fail("WSL command failed: {}", decode_wsl_output(out->err));
  return text::utf8_lossy(out->out);
}

std::string WslBridge::orchestrator_url(std::string_view path) const {
  return fmt::format("http://localhost:{}{}", config_.orchestrator_port, path);
}

Result<std::string> WslBridge::launch_script() const {
  // Filled in one pass and quoted, so that bash takes the models folder
  // literally, whatever it holds (another placeholder's name among it); a
  // control character in it is refused, as for every script.
  return text::fill_script_text(resources::get("orchestrator-launch.sh.in"),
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

  // The script leaves the service running in the distribution: the launch
  // is not ended with the application.
  auto out = platform::run(in_distro(config_.wsl_distro, {"bash", to_wsl_path(script_path)}),
                           platform::RunOptions{.outlives_app = true});
  if (!out) return fail(std::move(out.error()).context("Failed to start orchestrator"));
  const std::string stdout_text = text::utf8_lossy(out->out);
  const std::string stderr_text = text::utf8_lossy(out->err);
  log::info(kTarget, "Orchestrator launch: {}", text::trim(stdout_text));
  if (out->exit_code == 0) return {};
  log::error(kTarget, "Orchestrator launch stderr: {}", stderr_text);
  return fail("Orchestrator failed to start: {}", stderr_text);
}

Result<void> WslBridge::stop_backend(std::string_view backend, const timeouts::Limits& limits) const {
  auto url = orchestrator_url(fmt::format("/stop/{}", text::percent_encode(backend)));
  auto r = client_.fetch(http::Request{
      .method = "POST", .url = std::move(url), .timeout = limits.stop_backend, .max_bytes = limits::service_reply});
  // Any answer is success, one too long to read too: it is not looked at.
  if (!r && !(r.error().kind == http::Failure::Kind::too_large && r.error().status))
    return fail(Error(std::move(r.error().detail)).context("Failed to stop backend"));
  return {};
}

Result<std::string> run_wsl_bash(std::string_view distro, std::string_view script) {
  auto out = platform::run(bash_in(distro), platform::RunOptions{.input = script});
  if (!out) return fail_from(out.error(), "Failed to spawn wsl.exe");
  const std::string stdout_text = text::utf8_lossy(out->out);
  if (out->exit_code == 0) return stdout_text;
  const std::string stderr_text = decode_wsl_output(out->err);
  const std::string detail = text::trim(stderr_text).empty() ? stdout_text : stderr_text + "\n" + stdout_text;
  std::vector<std::string> lines;
  for_each_line(detail, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  });
  const std::size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  return fail("WSL command failed:\n{}", tail);
}

const json_record::Table<WslStatus>& WslStatus::record_table() {
  namespace jr = json_record;
  static const jr::Table<WslStatus> t("WslStatus", {
                                                       {"installed", jr::member(&WslStatus::installed)},
                                                       {"version", jr::member(&WslStatus::version)},
                                                       {"distros", jr::member(&WslStatus::distros)},
                                                       {"gpu_accessible", jr::member(&WslStatus::gpu_accessible)},
                                                   });
  return t;
}

WslStatus check_wsl_status(const timeouts::Limits& limits) {
  WslStatus status;
  auto probe = run_wsl(wsl_command({"--version"}), limits, true);
  if (!probe || probe->exit_code != 0) return status;
  status.installed = true;

  if (auto v = run_wsl(wsl_command({"--version"}), limits)) {
    std::string text = decode_wsl_output(v->out);
    if (!text.empty()) {
      std::string_view first(text);
      first = first.substr(0, first.find('\n'));
      status.version = std::string(trim_unicode_space(first));
    }
  }
  // A list that fails prints a message (no WSL, no distribution), whose
  // lines are not distributions.
  if (auto list = run_wsl(wsl_command({"--list", "--verbose"}), limits); list && list->exit_code == 0)
    status.distros = parse_wsl_list_verbose(decode_wsl_output(list->out));
  if (status.distros.empty()) return status;

  const WslDistro* chosen = &status.distros.front();
  for (const auto& d : status.distros)
    if (d.is_default) {
      chosen = &d;
      break;
    }
  auto gpu = run_wsl(in_distro(chosen->name, {"nvidia-smi"}), limits, true);
  status.gpu_accessible = gpu && gpu->exit_code == 0;
  return status;
}

}  // namespace tv::wsl
