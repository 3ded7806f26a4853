/*
 * Runs one image job from start to finish. It resolves the model type and seed, builds the
 * workflow graph, queues it, then polls history while a ProgressWatcher turns websocket steps into
 * progress events. Next it downloads each listed image, skipping those that fail.
 * imagegen_progress events go out at queueing, at the start of generation, at each step and at
 * completion. Each stage's comfyui Failure is turned into that stage's own text. The record tables
 * name the JSON keys of the job's parameters, results and progress payloads.
 */
#include "core/inference/image.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/inference/comfyui.hpp"
#include "core/util/limits.hpp"
#include "core/util/log.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {
namespace {

namespace jr = json_record;
constexpr const char* kTarget = "tolvanger::inference::image";
// Only each output node's "images" list is read.
constexpr std::string_view kImageLists[] = {"images"};

using Kind = comfyui::Failure::Kind;

// Only rejected and too_large show the detail; not_json and no_prompt_id share one bare text.
std::string queue_failure_text(const comfyui::Failure& f) {
  switch (f.kind) {
    case Kind::not_sent: return "Failed to queue ComfyUI prompt";
    case Kind::rejected: return fmt::format("ComfyUI rejected prompt: {}", f.detail);
    case Kind::too_large: return fmt::format("Failed to parse queue response: {}", f.detail);
    default: return "Failed to parse queue response";  // not JSON, or no prompt id
  }
}

// limit_seconds is what image_wait_limit computed. The wait itself used limits.job_wait of it.
std::string wait_failure_text(const comfyui::Failure& f, std::uint32_t limit_seconds) {
  switch (f.kind) {
    case Kind::timed_out: return fmt::format("Image generation timed out after {}s", limit_seconds);
    case Kind::not_sent: return "Failed to get prompt history";
    case Kind::not_json: return "Failed to parse history response";
    case Kind::too_large: return fmt::format("Failed to parse history response: {}", f.detail);
    // For ended, the detail is the sentence from ended_without_outputs.
    default: return f.detail;  // why the job ended without an image
  }
}

std::string view_failure_text(const comfyui::Failure& f) {
  switch (f.kind) {
    case Kind::not_sent: return "Failed to download image";
    case Kind::unreadable: return "Failed to read image bytes";
    case Kind::too_large: return fmt::format("Failed to read image bytes: {}", f.detail);
    default: return f.detail;  // an error page's status, or a name that is not plain
  }
}

}  // namespace

// Each table is built once, on first call, as a function-local static. In this one only "loras"
// may be absent; every other key is required.
const jr::Table<ImageGenParams>& ImageGenParams::record_table() {
  static const jr::Table<ImageGenParams> t(
      "ImageGenParams", {
                            {"prompt", jr::member(&ImageGenParams::prompt)},
                            {"negative_prompt", jr::member(&ImageGenParams::negative_prompt)},
                            {"width", jr::member(&ImageGenParams::width)},
                            {"height", jr::member(&ImageGenParams::height)},
                            {"steps", jr::member(&ImageGenParams::steps)},
                            {"cfg_scale", jr::member(&ImageGenParams::cfg_scale)},
                            {"seed", jr::member(&ImageGenParams::seed)},
                            {"model_type", jr::member(&ImageGenParams::model_type)},
                            {"checkpoint_override", jr::member(&ImageGenParams::checkpoint_override)},
                            {"loras", jr::member(&ImageGenParams::loras), jr::Presence::optional},
                        });
  return t;
}

const jr::Table<GeneratedImage>& GeneratedImage::record_table() {
  static const jr::Table<GeneratedImage> t("GeneratedImage",
                                           {
                                               {"filename", jr::member(&GeneratedImage::filename)},
                                               {"data_base64", jr::member(&GeneratedImage::data_base64)},
                                               {"width", jr::member(&GeneratedImage::width)},
                                               {"height", jr::member(&GeneratedImage::height)},
                                           });
  return t;
}

const jr::Table<ImageGenResult>& ImageGenResult::record_table() {
  static const jr::Table<ImageGenResult> t("ImageGenResult", {
                                                                 {"prompt_id", jr::member(&ImageGenResult::prompt_id)},
                                                                 {"images", jr::member(&ImageGenResult::images)},
                                                             });
  return t;
}

const jr::Table<ImagegenProgressPayload>& ImagegenProgressPayload::record_table() {
  static const jr::Table<ImagegenProgressPayload> t(
      "ImagegenProgressPayload", {
                                     {"status", jr::member(&ImagegenProgressPayload::status)},
                                     {"prompt_id", jr::member(&ImagegenProgressPayload::prompt_id)},
                                     {"message", jr::member(&ImagegenProgressPayload::message)},
                                     {"current_step", jr::member(&ImagegenProgressPayload::current_step)},
                                     {"total_steps", jr::member(&ImagegenProgressPayload::total_steps)},
                                 });
  return t;
}

Result<Json> get_image_model_defaults(std::string_view model_type) {
  struct Row {
    std::uint32_t steps;
    double cfg_scale;
    std::uint32_t size;
  };
  const auto type = image_model_type(model_type);
  if (!type) return fail("Unknown model type: {}", model_type);
  // Sd15 gives 20 steps, cfg 7.0 and 512 px; Sdxl gives 25, 7.0 and 1024; any other known type
  // gives 4, 1.0 and 1024. An unknown name has already failed above.
  const Row row = *type == ImageModelType::Sd15   ? Row{20, 7.0, 512}
                  : *type == ImageModelType::Sdxl ? Row{25, 7.0, 1024}
                                                  : Row{4, 1.0, 1024};
  // A generic object: its keys in ascending order.
  return Json{{"cfg_scale", row.cfg_scale}, {"height", row.size}, {"steps", row.steps}, {"width", row.size}};
}

std::uint32_t image_wait_limit(std::uint32_t width, std::uint32_t height, std::uint32_t steps) {
  // The product is taken in 64 bits so that width*height cannot overflow. For 1024x1024 at 25
  // steps: 1048576/100000 = 10, plus 50, plus 60, gives 120. For 512x512 at 20 steps: 2 + 40 + 60
  // = 102, which the clamp raises to 120. For 2048x2048 at 150 steps the result is 401.
  const std::uint64_t limit = static_cast<std::uint64_t>(width) * height / 100'000 + 2ULL * steps + 60;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 120, 1800));
}

std::unique_ptr<comfyui::ProgressWatcher> watch_image_progress(const EventSink& emit, std::string ws_url,
                                                               const std::string& prompt_id) {
  return std::make_unique<comfyui::ProgressWatcher>(
      std::move(ws_url), prompt_id, [&emit, prompt_id](const comfyui::Step& s) {
        emit(events::imagegen_progress,
             ImagegenProgressPayload{"generating", prompt_id, fmt::format("Step {}/{}...", s.value, s.max), s.value,
                                     s.max}
                 .to_json());
      });
}

Result<ImageGenResult> generate_image(const AppConfig& config, const ImageGenParams& params, const EventSink& emit,
                                      const timeouts::Limits& limits) {
  const ImageClient client(config.comfyui_port);
  const auto type = image_model_type(params.model_type);
  if (!type) return fail("Unknown model type: {}", params.model_type);
  // A negative seed asks for a random one. random_seed never returns a negative value, so the
  // graph always gets a seed of at least 0.
  const std::int64_t seed = params.seed < 0 ? comfyui::random_seed() : params.seed;

  auto graph = build_image_workflow(ImageWorkflowParams{
      .prompt = params.prompt,
      .negative_prompt = params.negative_prompt,
      .loras = params.loras,
      .checkpoint_override = params.checkpoint_override,
      .seed = seed,
      .width = params.width,
      .height = params.height,
      .steps = params.steps,
      .cfg_scale = params.cfg_scale,
      .model_type = *type,
  });
  if (!graph) return fail(graph.error());
  const std::uint32_t limit = image_wait_limit(params.width, params.height, params.steps);

  auto send = [&](const ImagegenProgressPayload& p) { emit(events::imagegen_progress, p.to_json()); };
  // The queued event has no prompt id yet, and it counts against the requested step total.
  send({"queued", std::nullopt, "Queueing prompt...", 0, params.steps});
  auto prompt_id = client.queue_prompt(*graph, limits.comfy_queue);
  if (!prompt_id) return fail(queue_failure_text(prompt_id.error()));
  const std::string id = *prompt_id;
  send({"generating", id, "Generating...", 0, params.steps});

  const auto watcher =
      watch_image_progress(emit, comfyui::comfy_ws_url(client.base()) + "/ws?clientId=tolvanger_img", id);
  auto refs = comfyui::wait_for_outputs(client, id,
                                        comfyui::WaitPlan{
                                            .limit = limits.job_wait(std::chrono::seconds(limit)),
                                            .pause = limits.image_poll,
                                            .history_timeout = limits.comfy_history,
                                            .list_keys = kImageLists,
                                            .noun = "image",
                                        });
  // The watcher is stopped before the outcome is checked, so no step event follows a failure or
  // the download events.
  watcher->stop();
  if (!refs) return fail(wait_failure_text(refs.error(), limit));

  ImageGenResult result{.prompt_id = id, .images = {}};
  for (const auto& ref : *refs) {
    auto image = comfyui::download_output(client, ref,
                                          comfyui::DownloadPlan{.timeout = limits.image_view,
                                                                .max_bytes = tv::limits::image_output,
                                                                .dir = config.outputs_dir / "images",
                                                                .extension = ".png"});
    // A failed download is logged and skipped, so the result can hold fewer images than were
    // listed, even none, and still succeed.
    if (!image) {
      log::warn(kTarget, "Failed to download image {}: {}", ref.filename, view_failure_text(image.error()));
      continue;
    }
    // A copy that could not be written is only missing from the folder; the
    // image is still returned, under the name ComfyUI gave it.
    result.images.push_back(GeneratedImage{ref.filename, std::move(image->data_base64), params.width, params.height});
  }

  // The completed event reports steps/steps. It can read "Generated 0 image(s)" when every
  // download failed.
  send({"completed", id, fmt::format("Generated {} image(s)", result.images.size()), params.steps, params.steps});
  return result;
}

}  // namespace tv::inference
