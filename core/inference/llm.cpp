#include "core/inference/llm.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/inference/records.hpp"
#include "core/inference/sse.hpp"
#include "core/util/json_record.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {
namespace {

using json_record::Context;
using json_record::Field;
using json_record::into;
using json_record::Node;

// Any JSON number, narrowed to single precision (beyond its range: infinite).
std::expected<float, std::string> read_float(const Context& c, const Node& n) {
  if (n.kind != Node::Kind::scalar || !n.value.is_number()) return std::unexpected(c.invalid_type(n, "f32"));
  const double d = n.value.get<double>();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::fabs(d) > std::numeric_limits<float>::max()) return d > 0 ? kInf : -kInf;
  return static_cast<float>(d);
}

const std::array<Field<ChatMessageParam>, 2> kMessageFields = {{
    {"role", into(&ChatMessageParam::role, json_record::read_string)},
    {"content", into(&ChatMessageParam::content, json_record::read_string)},
}};

const std::array<Field<ChatParams>, 5> kParamsFields = {{
    {"messages", into(&ChatParams::messages,
                      records::list(records::record<ChatMessageParam>("ChatMessageParam", kMessageFields)))},
    {"model", into(&ChatParams::model, json_record::read_optional_string), false},
    {"temperature", into(&ChatParams::temperature, records::nullable(read_float)), false},
    {"max_tokens", into(&ChatParams::max_tokens, records::nullable(json_record::read_unsigned<std::uint32_t>)), false},
    {"system_prompt", into(&ChatParams::system_prompt, json_record::read_optional_string), false},
}};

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

std::expected<ChatParams, std::string> ChatParams::from_arg(const Json& value) {
  const auto doc = json_record::from_value(value);
  ChatParams out;
  if (auto r = json_record::read_record<ChatParams>(Context(doc), doc.root, "ChatParams", kParamsFields, out); !r)
    return std::unexpected(std::move(r.error()));
  return out;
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

LlmClient::LlmClient(std::uint16_t port) : base_(fmt::format("http://localhost:{}", port)) {}

std::expected<http::Response, http::Failure> LlmClient::stream_chat(std::string body, http::BodyStream stream) const {
  const auto limits = timeouts::current();
  // A whole answer may take long; a server that sends nothing for the idle
  // bound is given up, so the call never hangs for ever.
  const auto idle = std::chrono::ceil<std::chrono::seconds>(limits.chat_idle);
  return client_.fetch(http::Request{
      .method = "POST",
      .url = base_ + "/v1/chat/completions",
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(body),
      .connect_timeout = limits.chat_connect,
      .stall = std::max(idle, std::chrono::seconds(1)),
      .stream = std::move(stream),
  });
}

Result<void> send_chat_message(const AppConfig& config, const ChatParams& params, const ChatEmit& emit) {
  const LlmClient client(config.llm_server_port);
  ChatStreamReader reader([&](std::string delta) { emit(ChatStreamPayload{std::move(delta), false}); });
  bool began = false;
  http::BodyStream stream{
      .started = [&](std::optional<std::uint64_t>) { began = true; },
      .piece = [&](std::string_view piece) { return reader.feed(piece); },
  };
  const auto sent_at = std::chrono::steady_clock::now();
  auto r = client.stream_chat(chat_request_body(params), std::move(stream));
  if (!r) {
    const http::Failure& f = r.error();
    if (f.kind == http::Failure::Kind::stopped) {
      if (reader.error()) return fail(*reader.error());
      emit(ChatStreamPayload{"", true});  // "[DONE]": nothing after it is read
      return {};
    }
    const auto idle = timeouts::current().chat_idle;
    if (f.kind == http::Failure::Kind::timed_out && std::chrono::steady_clock::now() - sent_at >= idle)
      return fail("The chat server sent nothing for {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(timeouts::Limits{}.chat_idle).count());
    if (!began) return fail(Error(f.detail).context("Failed to send streaming chat request"));
    return fail(f.detail);
  }
  if (r->status < 200 || r->status >= 300) return fail(chat_error_text(r->status, r->body));
  // The body ended, with or without "[DONE]"; an unfinished last line is dropped.
  emit(ChatStreamPayload{"", true});
  return {};
}

}  // namespace tv::inference
