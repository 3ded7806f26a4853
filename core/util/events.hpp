#pragma once
// ---------------------------------------------------------------------------
// How core's long-running work talks back and is stopped, without knowing who
// listens.
//
// Work in core (a model download, a chat reply streamed piece by piece,
// ComfyUI's progress) reports what happens as named events with a JSON
// payload through an EventSink, and learns that it should stop through a
// std::stop_token. Who listens is the caller's business: the desktop hands
// the events to the page (shell::AppHandle::event_sink), tolvanger-invoke
// writes them to its --events file, a test keeps them in a vector. Core never
// sees the window, the application handle or the page.
//
// - Events are fire-and-forget: calling the sink never waits for the page and
//   never fails. It may be called on the worker's own thread, so a sink that
//   touches a window passes the event on to that window's thread.
// - The name is the event's name as the page knows it ("download-progress"),
//   the payload the record the page reads; both are the system's own texts.
// - Cancellation is cooperative: the work checks stop.stop_requested() (or
//   registers a std::stop_callback) between units of work, stops soon, removes
//   what it left half made (a download's temporary file) and answers its usual
//   "cancelled" result. Nothing is killed from outside.
// ---------------------------------------------------------------------------
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/util/json.hpp"

namespace tv {

using EventSink = std::move_only_function<void(std::string_view name, Json payload) const>;

}  // namespace tv
