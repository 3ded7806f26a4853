// The commands that bring the local AI stack up and down and probe it, the
// streamed chat, image generation and the outputs around it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/inference/backend.hpp"
#include "core/inference/image.hpp"
#include "core/inference/llm.hpp"
#include "core/inference/outputs.hpp"
#include "core/inference/video.hpp"
#include "core/wsl/session.hpp"
#include "desktop/commands/commands.hpp"

namespace tv {
namespace {

using shell::AppHandle;
using shell::Json;
using shell::RunMode;

template <class T>
Result<Json> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return Json(std::move(*r));
}

Result<Json> as_null(Result<void> r) {
  return transform(std::move(r), [] { return Json(nullptr); });
}

}  // namespace

void register_inference_commands(shell::CommandTable& table, const timeouts::Limits& limits) {
  table.add<>("start_orchestrator", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits),
                    [&](const AppConfig& c) { return as_json(inference::start_orchestrator(c, limits)); });
  });
  table.add<>("get_orchestrator_status", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits), [&](const AppConfig& c) {
      return transform(inference::get_orchestrator_status(c, limits),
                       [](const auto& status) { return status.to_json(); });
    });
  });
  table.add<std::string, std::optional<std::uint32_t>>(
      "start_llm_server", RunMode::async, {"modelPath", "contextSize"},
      [limits](const AppHandle&, std::string model_path, std::optional<std::uint32_t> context_size) {
        return and_then(wsl::load_config(limits), [&](const AppConfig& c) {
          return as_json(inference::start_llm_server(c, std::move(model_path), context_size, limits));
        });
      });
  table.add<>("stop_llm_server", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits),
                    [&](const AppConfig& c) { return as_null(inference::stop_backend(c, "llm", limits)); });
  });
  table.add<>("start_comfyui", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits),
                    [&](const AppConfig& c) { return as_json(inference::start_comfyui(c, limits)); });
  });
  table.add<>("stop_comfyui", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits),
                    [&](const AppConfig& c) { return as_null(inference::stop_backend(c, "comfyui", limits)); });
  });
  table.add<>("check_llm_health", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits),
                    [&](const AppConfig& c) -> Result<Json> { return Json(inference::check_llm_health(c, limits)); });
  });
  table.add<>("check_comfyui_health", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits), [&](const AppConfig& c) -> Result<Json> {
      return Json(inference::check_comfyui_health(c, limits));
    });
  });
  table.add<inference::ChatParams>(
      "send_chat_message", RunMode::async, {"params"}, [limits](const AppHandle& app, inference::ChatParams params) {
        return and_then(wsl::load_config(limits), [&](const AppConfig& c) {
          // Each piece goes out at once, queued behind the ones before it and
          // ahead of the command's reply, to the page that asked alone: the
          // events carry no request of their own, so another page (the same
          // window loaded anew) would take them for its reply. While that
          // page is behind, the stream waits for it instead of piling pieces
          // up; it ends when that page goes.
          return as_null(inference::send_chat_message(c, params, app.caller_sink(), limits, app.caller_gone()));
        });
      });

  table.add<inference::ImageGenParams>(
      "generate_image", RunMode::async, {"params"}, [limits](const AppHandle& app, inference::ImageGenParams params) {
        return and_then(wsl::load_config(limits), [&](const AppConfig& c) -> Result<Json> {
          const EventSink sink = app.event_sink();
          auto r = inference::generate_image(c, params, sink, limits);
          if (!r) return fail(r.error());
          return r->to_json();
        });
      });
  table.add<inference::VideoGenParams>(
      "generate_video", RunMode::async, {"params"}, [limits](const AppHandle& app, inference::VideoGenParams params) {
        return and_then(wsl::load_config(limits), [&](const AppConfig& c) -> Result<Json> {
          const EventSink sink = app.event_sink();
          auto r = inference::generate_video(c, params, sink, limits);
          if (!r) return fail(r.error());
          return r->to_json();
        });
      });
  table.add<std::string>(
      "get_image_model_defaults", RunMode::sync, {"modelType"},
      [](const AppHandle&, const std::string& model_type) { return inference::get_image_model_defaults(model_type); });
  table.add<>("sync_comfyui_outputs", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits), [&](const AppConfig& c) -> Result<Json> {
      auto images = inference::sync_comfyui_outputs(c);
      if (!images) return fail(images.error());
      Json out = Json::array();
      for (const auto& image : *images) out.push_back(image.to_json());
      return out;
    });
  });
  table.add<std::string, std::string>(
      "delete_output", RunMode::async, {"filename", "outputType"},
      [limits](const AppHandle&, std::string filename, std::string output_type) -> Result<Json> {
        // Refused before anything else, the configuration's load included.
        if (auto ok = inference::check_output_name(filename); !ok) return fail(ok.error());
        return and_then(wsl::load_config(limits), [&](const AppConfig& c) {
          return as_null(inference::delete_output(c, filename, output_type));
        });
      });
  table.add<>("list_lora_files", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits),
                    [&](const AppConfig& c) { return as_json(inference::list_lora_files(c)); });
  });
  table.add<>("clear_comfyui_queue", RunMode::async, {}, [limits](const AppHandle&) {
    return and_then(wsl::load_config(limits), [&](const AppConfig& c) -> Result<Json> {
      inference::clear_comfyui_queue(c, limits);
      return Json(nullptr);
    });
  });
}

}  // namespace tv
