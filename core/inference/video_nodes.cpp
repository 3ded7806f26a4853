#include "core/inference/video_nodes.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/inference/backend.hpp"
#include "core/setup/script_text.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/bridge.hpp"

namespace tv::inference {
namespace {

constexpr const char* kTarget = "tolvanger::inference::video";

void queued(const VideoEmit& emit, std::string message) {
  emit(VideogenProgressPayload{.status = "queued", .message = std::move(message)});
}

}  // namespace

const json_record::Table<VideogenProgressPayload>& VideogenProgressPayload::record_table() {
  using P = VideogenProgressPayload;
  static const json_record::Table<P> t("VideogenProgressPayload",
                                       {
                                           {"status", json_record::member(&P::status)},
                                           {"message", json_record::member(&P::message)},
                                           {"current_step", json_record::member(&P::current_step)},
                                           {"total_steps", json_record::member(&P::total_steps)},
                                       });
  return t;
}

Result<std::string> video_nodes_install_script(const setup::SourceSettings& s) {
  return setup::script_with_sources("video_nodes_install.sh", s,
                                    {
                                        {"VIDEO_HELPER_SUITE_REPOSITORY", s.video_helper_suite_repository},
                                        {"VIDEO_HELPER_SUITE_REF", s.video_helper_suite_ref},
                                        {"FRAME_INTERPOLATION_REPOSITORY", s.frame_interpolation_repository},
                                        {"FRAME_INTERPOLATION_REF", s.frame_interpolation_ref},
                                    });
}

Result<bool> ensure_video_custom_nodes(const AppConfig& config, const VideoEmit& emit) {
  // A check that cannot run at all (no wsl.exe, a stopped distribution) is
  // not reported as such: the install then fails and says why.
  if (auto check = wsl::run_wsl_bash(config.wsl_distro, kVideoNodesCheckScript); check && text::trim(*check) == "OK")
    return false;

  log::info(kTarget, "Video custom nodes missing — installing...");
  queued(emit, "Installing video enhancement nodes (one-time setup)...");
  auto output = [&]() -> Result<std::string> {
    auto sources = setup::source_settings();
    if (!sources) return fail(sources.error());
    auto script = video_nodes_install_script(*sources);
    if (!script) return fail(script.error());
    return wsl::run_wsl_bash(config.wsl_distro, *script);
  }();
  if (!output) return fail_from(output.error(), "Failed to install video custom nodes");
  if (output->find("DONE") != std::string::npos) {
    log::info(kTarget, "Video custom nodes installed successfully");
    return true;
  }
  log::warn(kTarget, "Custom node install output: {}", *output);
  return fail("Video custom node installation may have failed — check logs");
}

Result<void> restart_comfyui_after_install(const AppConfig& config, const VideoEmit& emit,
                                           const timeouts::Limits& limits) {
  queued(emit, "Restarting ComfyUI to load new nodes...");
  (void)wsl::WslBridge(config).stop_backend("comfyui", limits);
  std::this_thread::sleep_for(limits.comfyui_restart_pause);
  // Whatever the service answers, the probes below tell whether ComfyUI came up.
  if (auto started = start_comfyui(config, limits); !started)
    log::debug(kTarget, "ComfyUI start after the install: {}", started.error().full());
  queued(emit, "Waiting for ComfyUI to start...");

  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - began > limits.comfyui_restart_deadline)
      return fail("ComfyUI failed to restart after installing custom nodes");
    if (check_comfyui_health(config, limits)) return {};
    std::this_thread::sleep_for(limits.comfyui_restart_probe_pause);
  }
}

Result<void> prepare_video_nodes(const AppConfig& config, const VideoEmit& emit, const timeouts::Limits& limits) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  auto installed = ensure_video_custom_nodes(config, emit);
  if (!installed) return fail(installed.error());
  if (*installed) return restart_comfyui_after_install(config, emit, limits);
  return {};
}

}  // namespace tv::inference
