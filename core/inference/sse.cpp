#include "core/inference/sse.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/util/json.hpp"
#include "core/util/printable.hpp"
#include "core/util/text.hpp"
#include "core/wsl/wsl_text.hpp"

namespace tv::inference {
namespace {

constexpr std::string_view kData = "data: ";
constexpr std::size_t kMaxShownBody = 300;

// One line's bytes, decoded and trimmed, handed on.
template <class F>
bool hand_on(std::string_view bytes, F&& line) {
  if (text::is_valid_utf8(bytes)) return line(wsl::trim_unicode_space(bytes));
  const std::string decoded = text::utf8_lossy(bytes);
  return line(wsl::trim_unicode_space(decoded));
}

std::string join(std::optional<long> code, std::string_view message) {
  if (code && !message.empty()) return fmt::format("Chat server error {}: {}", *code, message);
  if (code) return fmt::format("Chat server error {}", *code);
  return fmt::format("Chat server error: {}", message);
}

// The text of an error object ({"code":…,"message":…}); `code` when it has none.
std::string error_object_text(const Json& error, std::optional<long> code) {
  if (error.is_string()) return join(code, error.get<std::string>());
  std::string message;
  if (const Json* m = find_member(error, "message"); m && m->is_string()) message = m->get<std::string>();
  if (!code)
    if (const Json* c = find_member(error, "code"); c && c->is_number_integer()) code = c->get<long>();
  if (message.empty() && !code) message = "an error without a message";
  return join(code, message);
}

}  // namespace

SseLine read_sse_line(std::string_view line) {
  if (!line.starts_with(kData)) return {};
  const std::string_view payload = line.substr(kData.size());
  if (payload == "[DONE]") return {SseLine::Kind::done, {}};
  auto chunk = parse_json(payload);
  if (!chunk) return {};
  if (const Json* error = find_member(std::as_const(*chunk), "error"))
    return {SseLine::Kind::error, error_object_text(*error, std::nullopt)};
  Json* choices = find_member(*chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return {};
  Json* delta = find_member(choices->front(), "delta");
  Json* content = delta ? find_member(*delta, "content") : nullptr;
  if (!content || !content->is_string()) return {};
  // Taken out of the document rather than copied.
  return {SseLine::Kind::delta, std::move(content->get_ref<std::string&>())};
}

bool ChatStreamReader::feed(std::string_view piece) {
  return lines_.feed(piece, [this](std::string_view bytes, bool cut) {
    if (cut) {
      error_ = fmt::format("The chat server sent a line longer than {} MiB", limits::chat_line / limits::MiB);
      return false;
    }
    return hand_on(bytes, [this](std::string_view line) {
      SseLine l = read_sse_line(line);
      switch (l.kind) {
        case SseLine::Kind::ignored: return true;
        case SseLine::Kind::delta: delta_(std::move(l.text)); return true;
        case SseLine::Kind::done: return false;
        case SseLine::Kind::error: error_ = std::move(l.text); return false;
      }
      return true;
    });
  });
}

std::string chat_error_text(std::optional<long> status, std::string_view body) {
  // An unreadable body, one nested too deep included, is shown as text.
  if (const auto reply = parse_json(body))
    if (const Json* error = find_member(*reply, "error")) return error_object_text(*error, status);
  std::string shown = text::printable(text::trim(text::utf8_lossy(body)));
  if (shown.size() > kMaxShownBody) shown = text::utf8_lossy(shown.substr(0, kMaxShownBody)) + "…";
  return join(status, shown);
}

}  // namespace tv::inference
