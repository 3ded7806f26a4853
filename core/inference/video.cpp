#include "core/inference/video.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/inference/comfyui.hpp"
#include "core/inference/video_nodes.hpp"
#include "core/util/limits.hpp"
#include "core/util/log.hpp"
#include "core/util/timeouts.hpp"
#include "platform/paths.hpp"

namespace tv::inference {

const json_record::Table<GeneratedVideo>& GeneratedVideo::record_table() {
  static const json_record::Table<GeneratedVideo> t(
      "GeneratedVideo", {
                            {"filename", json_record::member(&GeneratedVideo::filename)},
                            {"data_base64", json_record::member(&GeneratedVideo::data_base64)},
                        });
  return t;
}

namespace {

constexpr const char* kTarget = "tolvanger::inference::video";
// The encoder lists its MP4 under "gifs"; "images" is looked at after it.
constexpr std::string_view kVideoLists[] = {"gifs", "images"};
constexpr std::chrono::seconds kVideoWaitLimit{14'400};

using Kind = comfyui::Failure::Kind;

std::string queue_failure_text(const comfyui::Failure& f) {
  switch (f.kind) {
    case Kind::not_sent: return "Failed to queue video generation prompt";
    case Kind::rejected: return fmt::format("ComfyUI rejected video prompt: {}", f.detail);
    case Kind::no_prompt_id: return "Missing prompt_id in response";
    default: return f.detail;  // the decoder's or the HTTP client's own text
  }
}

std::string wait_failure_text(const comfyui::Failure& f) {
  if (f.kind == Kind::timed_out) return fmt::format("Video generation timed out after {}s", kVideoWaitLimit.count());
  // The HTTP client's or decoder's own text, or why the job ended empty.
  return f.detail;
}

std::string view_failure_text(const comfyui::Failure& f) {
  switch (f.kind) {
    case Kind::unreadable: return "Failed to read video bytes";
    case Kind::too_large: return fmt::format("Failed to read video bytes: {}", f.detail);
    // An error page (any status outside 200-299) is never saved as a video;
    // a name that would leave ComfyUI's folder is never asked for.
    default: return "Failed to download video";
  }
}

}  // namespace

Result<GeneratedVideo> generate_video(const AppConfig& config, const VideoGenParams& params, const EventSink& emit,
                                      const timeouts::Limits& limits) {
  const comfyui::Client client(config.comfyui_port);
  auto send = [&](const VideogenProgressPayload& p) { emit(events::videogen_progress, p.to_json()); };
  if (auto ready = prepare_video_nodes(config, send, limits); !ready) return fail(ready.error());

  VideoGenParams job = params;
  if (job.seed < 0) job.seed = comfyui::random_seed();
  if (job.interpolation < 1) job.interpolation = 1;
  auto graph = build_video_workflow(job);
  if (!graph) return fail(graph.error());

  const std::uint32_t steps = job.steps;
  send({"queued", "Queueing video prompt...", 0, steps});
  auto prompt_id = client.queue_prompt(*graph, limits.comfy_queue);
  if (!prompt_id) return fail(queue_failure_text(prompt_id.error()));
  const std::string id = *prompt_id;

  const std::string rife =
      job.interpolation >= 2 ? fmt::format(" + RIFE {}x interpolation", job.interpolation) : std::string();
  send({"generating", fmt::format("Generating video{} (this may take several minutes)...", rife), 0, steps});
  comfyui::ProgressWatcher watcher(comfyui::comfy_ws_url(client.base()) + "/ws?clientId=tolvanger", id,
                                   [&send](const comfyui::Step& s) {
                                     send({"generating", fmt::format("Step {}/{}...", s.value, s.max), s.value, s.max});
                                   });
  auto refs = comfyui::wait_for_outputs(client, id,
                                        comfyui::WaitPlan{
                                            .limit = limits.job_wait(kVideoWaitLimit),
                                            .pause = limits.video_poll,
                                            .history_timeout = limits.comfy_history,
                                            .list_keys = kVideoLists,
                                            .noun = "video",
                                        });
  watcher.stop();
  if (!refs) return fail(wait_failure_text(refs.error()));

  send({"downloading", "Downloading video...", steps, steps});
  const auto& ref = refs->front();
  auto downloaded = comfyui::download_output(client, ref,
                                             comfyui::DownloadPlan{.timeout = limits.video_view,
                                                                   .max_bytes = tv::limits::video_output,
                                                                   .dir = config.outputs_dir / "videos",
                                                                   .extension = ".mp4"});
  if (!downloaded) {
    log::warn(kTarget, "Failed to download video {}: {}", ref.filename, downloaded.error().detail);
    return fail(view_failure_text(downloaded.error()));
  }
  // The system's text alone when the file could not be written.
  if (!downloaded->file) return fail(std::move(downloaded->file.error()));
  log::info(kTarget, "Video saved: {}", platform::path_to_utf8(*downloaded->file));

  GeneratedVideo video{.filename = platform::path_to_utf8(downloaded->file->filename()),
                       .data_base64 = std::move(downloaded->data_base64)};
  send({"completed", fmt::format("Video saved as {}", video.filename), steps, steps});
  return video;
}

}  // namespace tv::inference
