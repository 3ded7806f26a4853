#pragma once
// The page protocol, spoken in this one place. The page sends one JSON text
// per call, {"id": N, "cmd": NAME, "args": {...}} or {"id", "cmd", "bytes":
// base64}; the backend sends replies {"id", "ok", "value"|"error"}, events
// {"event", "payload"}, batches of events {"events": [{"event", "payload"},
// ...]} (dispatched by the page one by one, in order) and channel messages
// {"channel", "message"}. A batch that carries a number, {"events": [...],
// "ack": N}, is acknowledged by the page with {"ack": N} once it has
// dispatched it; a page that starts sends {"ack": 0}, having had none. The
// hosts only move these texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/shell/invocation.hpp"

namespace tv::shell::wire {

// A well-formed call.
struct Call {
  std::uint64_t id = 0;
  std::string command;
  Payload args = Json::object();
};

// A call whose id could be read but which is otherwise malformed: it is
// answered with `error`, so the page's promise does not wait for ever.
struct Refusal {
  std::uint64_t id = 0;
  std::string error;
};

// A text without an id the page could be waiting on: nothing can be
// answered, so it is dropped (and logged).
struct Unreadable {
  std::string reason;
};

using Incoming = std::variant<Call, Refusal, Unreadable>;

// The one reading of a text from the page. A string holding a lone UTF-16
// surrogate escape (which the page's JSON.stringify writes for a broken
// string) reads with U+FFFD in its place, as every other invalid text is
// read in this system.
[[nodiscard]] Incoming decode_call(std::string_view text);

// Texts for the page; invalid UTF-8 in any value is sent as U+FFFD.
[[nodiscard]] std::string encode_reply(std::uint64_t id, const Reply& reply);
[[nodiscard]] std::string encode_event(std::string_view name, const Json& payload);
// The same text as encode_event(name, payload) for a payload already
// written as JSON text (by json_string and friends), for senders that write
// many events of one shape.
[[nodiscard]] std::string encode_event_text(std::string_view name, std::string_view payload);
// `text` as a JSON string, as the encoders above write it.
void append_json_string(std::string& out, std::string_view text);
// One frame for texts of encode_event, which it takes as they are; with
// `ack`, the page acknowledges the frame under that number.
[[nodiscard]] std::string encode_events(std::span<const std::string> events,
                                        std::optional<std::uint64_t> ack = std::nullopt);
// The number of a page's acknowledgement, {"ack": N}; nothing for any other
// text (a call).
[[nodiscard]] std::optional<std::uint64_t> decode_ack(std::string_view text);
[[nodiscard]] std::string encode_channel(std::uint64_t channel, const Json& message);

// The refusal texts (with kBadBytesPayload of bridge_bytes.hpp).
inline constexpr std::string_view kNoCommand = "invalid message: the command name must be a string";
inline constexpr std::string_view kTooDeep = "invalid message: the arguments are nested too deeply";

}  // namespace tv::shell::wire
