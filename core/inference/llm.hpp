#pragma once
// Streamed chat: one conversation posted to the chat server as a streaming
// chat-completion request, each piece of the answer handed on as it arrives.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/events.hpp"
#include "core/util/http.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {

struct ChatMessageParam {
  std::string role;
  std::string content;

  static const json_record::Table<ChatMessageParam>& record_table();
};

// The "params" argument of send_chat_message.
struct ChatParams {
  std::vector<ChatMessageParam> messages;
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> system_prompt;

  static const json_record::Table<ChatParams>& record_table();
  // An object (unknown keys ignored, null as absent) or an array of the five
  // values in order; the error is the reader's reason.
  [[nodiscard]] static std::expected<ChatParams, std::string> from_arg(const Json& value);
};

// The request body, keys in order: model ("" when absent), messages (the
// system prompt first unless it is absent or empty), temperature in its own
// shortest form (null when not finite; left out when absent), max_tokens
// (left out when absent), stream true.
[[nodiscard]] std::string chat_request_body(const ChatParams& params);

// The key the chat server asks of its clients. Without one, any web page
// the user opens could read from the server on localhost what the user
// talked about (its slots hold the prompts), since it allows every origin.
// A new key is made for each start of the server and kept beside the
// configuration, readable by the user alone, so that the desktop knows it
// after its own restart while the server runs on; the page never sees it.
[[nodiscard]] std::string new_chat_key();
// The key of the last start; none before the first.
[[nodiscard]] std::optional<std::string> load_chat_key();
[[nodiscard]] Result<void> save_chat_key(std::string_view key);

// The chat server at "http://localhost:{port}", one client per call; with a
// key, each request carries it as "Authorization: Bearer {key}". Its
// requests are bounded by `limits` (the connection and an idle stream).
class LlmClient {
 public:
  LlmClient(std::uint16_t port, std::optional<std::string> key, const timeouts::Limits& limits);

  // POSTs `body` to "/v1/chat/completions"; a successful reply's body goes to
  // `stream` piece by piece, another reply's is collected in the response
  // (its first few KiB). Asking `stop` ends the request soon.
  [[nodiscard]] std::expected<http::Response, http::Failure> stream_chat(std::string body, http::BodyStream stream,
                                                                         std::stop_token stop = {}) const;

 private:
  std::string base_;
  std::optional<std::string> key_;
  timeouts::Limits limits_;
  http::Client client_;
};

inline constexpr std::string_view kChatStopped = "Chat reply stopped";

// Sends the conversation and emits each delta as a "chat-stream" event as
// soon as its line is complete, then one with `done` true when the reply
// ended well. Fails with "Failed to send streaming chat request" when no
// reply comes (nothing emitted); with the server's status and message for an
// error reply or an error inside the stream (no done); with the HTTP
// client's text when the stream breaks off (the deltas so far stand, no
// done); with kChatStopped when `stop` is asked (no done).
[[nodiscard]] Result<void> send_chat_message(const AppConfig& config, const ChatParams& params, const EventSink& sink,
                                             const timeouts::Limits& limits, std::stop_token stop = {});

}  // namespace tv::inference
