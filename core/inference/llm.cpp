#include "core/inference/llm.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/inference/sse.hpp"
#include "core/util/json_record.hpp"
#include "core/util/limits.hpp"
#include "core/util/text.hpp"
#include "core/util/timeouts.hpp"
#include "core/util/uuid.hpp"
#include "platform/files.hpp"

namespace tv::inference {
namespace {

using json_record::Context;
namespace jr = json_record;
using json_record::Node;

// Any JSON number, narrowed to single precision (beyond its range: infinite).
std::expected<float, std::string> read_float(const Context& c, const Node& n) {
  if (n.kind != Node::Kind::scalar || !n.value.is_number()) return std::unexpected(c.invalid_type(n, "f32"));
  const double d = n.value.get<double>();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::fabs(d) > std::numeric_limits<float>::max()) return d > 0 ? kInf : -kInf;
  return static_cast<float>(d);
}

std::expected<std::optional<float>, std::string> nullable_float(const Context& c, const Node& n) {
  if (n.is_null()) return std::optional<float>{};
  auto v = read_float(c, n);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<float>(*v);
}

// The float in its own shortest decimal form (0.7f as 0.7, not as the
// double it widens to); null when it is not finite.
Json temperature_json(float t) {
  if (!std::isfinite(t)) return nullptr;
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), t);
  if (ec != std::errc{}) return static_cast<double>(t);
  *end = '\0';
  return std::strtod(buf.data(), nullptr);
}

}  // namespace

const jr::Table<ChatMessageParam>& ChatMessageParam::record_table() {
  static const jr::Table<ChatMessageParam> t("ChatMessageParam",
                                             {
                                                 {"role", jr::member(&ChatMessageParam::role)},
                                                 {"content", jr::member(&ChatMessageParam::content)},
                                             });
  return t;
}

const jr::Table<ChatParams>& ChatParams::record_table() {
  static const jr::Table<ChatParams> t("ChatParams",
                                       {
                                           {"messages", jr::member(&ChatParams::messages)},
                                           {"model", jr::member(&ChatParams::model)},
                                           // Any number, narrowed: one beyond single precision becomes infinite
                                           // and is sent as null.
                                           {"temperature", jr::into(&ChatParams::temperature, nullable_float)},
                                           {"max_tokens", jr::member(&ChatParams::max_tokens)},
                                           {"system_prompt", jr::member(&ChatParams::system_prompt)},
                                       });
  return t;
}

std::expected<ChatParams, std::string> ChatParams::from_arg(const Json& value) {
  return record_table().read_arg(value);
}

std::string chat_request_body(const ChatParams& params) {
  Json messages = Json::array();
  if (params.system_prompt && !params.system_prompt->empty())
    messages.push_back(Json{{"role", "system"}, {"content", *params.system_prompt}});
  for (const auto& m : params.messages) messages.push_back(Json{{"role", m.role}, {"content", m.content}});
  Json body = Json::object();
  body["model"] = params.model.value_or("");
  body["messages"] = std::move(messages);
  if (params.temperature) body["temperature"] = temperature_json(*params.temperature);
  if (params.max_tokens) body["max_tokens"] = *params.max_tokens;
  body["stream"] = true;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::filesystem::path chat_key_path() { return AppConfig::path().parent_path() / "chat-server.key"; }

}  // namespace

std::string new_chat_key() {
  std::string key;
  for (int k = 0; k < 2; ++k)
    for (char c : new_uuid_v4())
      if (c != '-') key += c;
  return key;
}

std::optional<std::string> load_chat_key() {
  auto text = platform::read_file(chat_key_path(), platform::kMaxWholeRead);
  if (!text) return std::nullopt;
  const std::string_view key = text::trim(*text);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

Result<void> save_chat_key(std::string_view key) {
  if (auto r = platform::create_private_dir(chat_key_path().parent_path()); !r) return r;
  return platform::write_file_atomic(chat_key_path(), key, 0600);
}

LlmClient::LlmClient(std::uint16_t port, std::optional<std::string> key, const timeouts::Limits& limits)
    : base_(fmt::format("http://localhost:{}", port)), key_(std::move(key)), limits_(limits) {}

std::expected<http::Response, http::Failure> LlmClient::stream_chat(std::string body, http::BodyStream stream,
                                                                    std::stop_token stop) const {
  // A whole answer may take long; a server that sends nothing for the idle
  // bound is given up, so the call never hangs for ever.
  const auto idle = std::chrono::ceil<std::chrono::seconds>(limits_.chat_idle);
  http::Headers headers = {{"Content-Type", "application/json"}};
  if (key_) headers.emplace_back("Authorization", "Bearer " + *key_);
  return client_.fetch(http::Request{
      .method = "POST",
      .url = base_ + "/v1/chat/completions",
      .headers = std::move(headers),
      .body = std::move(body),
      .connect_timeout = limits_.chat_connect,
      .stall = std::max(idle, std::chrono::seconds(1)),
      // As long as the model writes: the stream is read a bounded line at a time.
      .max_bytes = http::BodyCap::unbounded(),
      // An error answer is shown in a line; the rest of a huge one is not read.
      .max_error_bytes = limits::error_body,
      .stream = std::move(stream),
      .stop = std::move(stop),
  });
}

Result<void> send_chat_message(const AppConfig& config, const ChatParams& params, const EventSink& sink,
                               const timeouts::Limits& limits, std::stop_token stop) {
  const LlmClient client(config.llm_server_port, load_chat_key(), limits);
  auto emit = [&](const events::ChatStreamPayload& p) { sink(events::chat_stream, p.to_json()); };
  ChatStreamReader reader([&](std::string delta) { emit({std::move(delta), false}); });
  bool began = false;
  bool ended = false;  // the reader saw the end ("[DONE]", an error line)
  http::BodyStream stream{
      .started = [&](std::optional<std::uint64_t>) { began = true; },
      .piece =
          [&](std::string_view piece) {
            // Nobody is left to read what comes after a stop.
            if (stop.stop_requested()) return false;
            ended = !reader.feed(piece);
            return !ended;
          },
  };
  const auto sent_at = std::chrono::steady_clock::now();
  auto r = client.stream_chat(chat_request_body(params), std::move(stream), stop);
  if (!r) {
    const http::Failure& f = r.error();
    if (f.kind == http::Failure::Kind::stopped) {
      if (!ended) return fail(std::string(kChatStopped));
      if (reader.error()) return fail(*reader.error());
      emit({"", true});  // "[DONE]": nothing after it is read
      return {};
    }
    if (f.kind == http::Failure::Kind::timed_out && std::chrono::steady_clock::now() - sent_at >= limits.chat_idle)
      return fail("The chat server sent nothing for {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(timeouts::Limits{}.chat_idle).count());
    // A reply whose head came was sent and answered: its body broke, and the
    // client's own text says how.
    if (!began && !f.status) return fail(Error(f.detail).context("Failed to send streaming chat request"));
    return fail(f.detail);
  }
  if (r->status < 200 || r->status >= 300) return fail(chat_error_text(r->status, r->body));
  // The body ended, with or without "[DONE]"; an unfinished last line is dropped.
  emit({"", true});
  return {};
}

}  // namespace tv::inference
