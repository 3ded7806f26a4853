#pragma once
// ---------------------------------------------------------------------------
// How core's long-running work talks back and is stopped, without knowing who
// listens: the events the backend emits to the interface, their payloads and
// the sink they go through.
//
// Work in core (a model download, a chat reply streamed piece by piece,
// ComfyUI's progress) reports what happens as named events with a JSON
// payload through an EventSink, and learns that it should stop through a
// std::stop_token. Who listens is the caller's business: the desktop hands
// the events to the page (shell::AppHandle::event_sink), tolvanger-invoke
// writes them to its --events file, a test keeps them in a vector. Core never
// sees the window, the application handle or the page.
//
// - Calling the sink never fails. It may be called on the worker's own
//   thread, so a sink that touches a window passes the event on to that
//   window's thread. Most sinks never wait for the page; one given to work
//   that can outrun it (a chat reply, a setup step's output) holds the
//   worker back while the page is far behind, never on the main thread.
// - The name is the event's name as the page knows it ("download-progress"),
//   the payload the record the page reads; both are the system's own texts.
// - Cancellation is cooperative: the work checks stop.stop_requested() (or
//   registers a std::stop_callback) between units of work, stops soon, removes
//   what it left half made (a download's temporary file) and answers its usual
//   "cancelled" result. Nothing is killed from outside.
//
// The interface names the same events in its own list; a test compares the
// two.
// ---------------------------------------------------------------------------
#include <array>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/util/json.hpp"
#include "core/util/json_record.hpp"

namespace tv {

using EventSink = std::move_only_function<void(std::string_view name, Json payload) const>;

}  // namespace tv

namespace tv::events {

inline constexpr std::string_view setup_step_status = "setup-step-status";
inline constexpr std::string_view setup_step_output = "setup-step-output";
inline constexpr std::string_view download_progress = "download-progress";
inline constexpr std::string_view chat_stream = "chat-stream";
inline constexpr std::string_view imagegen_progress = "imagegen-progress";
inline constexpr std::string_view videogen_progress = "videogen-progress";

inline constexpr std::array all = {setup_step_status, setup_step_output, download_progress,
                                   chat_stream,       imagegen_progress, videogen_progress};

// The payloads whose work has no record of its own; the download, image and
// video payloads are beside the work that sends them.

// "setup-step-status": a step's state; `error` null unless it failed.
struct SetupStepStatusPayload {
  std::string step_id;
  std::string status;
  std::optional<std::string> error;

  static const json_record::Table<SetupStepStatusPayload>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

// "setup-step-output": one line a running step printed.
struct SetupStepOutputPayload {
  std::string step_id;
  std::string line;
  bool is_error = false;

  static const json_record::Table<SetupStepOutputPayload>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

// "chat-stream": the next piece of a chat reply ("" in the final one).
struct ChatStreamPayload {
  std::string delta;
  bool done = false;

  static const json_record::Table<ChatStreamPayload>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

}  // namespace tv::events
