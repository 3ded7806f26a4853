#include "desktop/shell/wire.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

#include "desktop/shell/bridge_bytes.hpp"

namespace tv::shell::wire {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" starting at `at`, if there is one.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Rewrites every escape of a lone surrogate inside a JSON string as U+FFFD's
// escape; a pair stays as it is. Nothing outside strings changes.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    auto unit = escape_at(text, i);
    if (!unit || !(is_high(*unit) || is_low(*unit))) {
      // Any other escape: copied whole, so an escaped quote or backslash never ends the string.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(*unit)) {
      if (auto next = escape_at(text, i + 6); next && is_low(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

}  // namespace

Incoming decode_call(std::string_view text) {
  const std::string clean = replace_lone_surrogates(text);
  bool too_deep = false;
  // A key the arguments give twice stays so, for the command to refuse. A
  // message that cannot be read whole is read again without its deep part,
  // for the id that its refusal answers.
  auto whole = parse_json(clean, RepeatedKeys::kept);
  Json m = whole ? std::move(*whole) : parse_json_pruned(clean, too_deep);
  if (m.is_discarded()) return Unreadable{"the message is not JSON"};
  if (!m.is_object()) return Unreadable{"the message is not a JSON object"};
  auto id_at = m.find("id");
  if (id_at == m.end() || !id_at->is_number_unsigned()) return Unreadable{"the message has no call id"};
  const std::uint64_t id = id_at->get<std::uint64_t>();
  if (too_deep) return Refusal{id, std::string(kTooDeep)};

  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return Refusal{id, std::string(kNoCommand)};
  Call call{id, std::move(cmd->get_ref<std::string&>()), Json::object()};
  if (auto b = m.find("bytes"); b != m.end()) {
    std::optional<Bytes> bytes = b->is_string() ? decode_bridge_bytes(b->get_ref<const std::string&>()) : std::nullopt;
    // Running the command on anything but the page's bytes would lose its data unnoticed.
    if (!bytes) return Refusal{id, kBadBytesPayload};
    call.args = std::move(*bytes);
  } else if (auto a = m.find("args"); a != m.end()) {
    call.args = std::move(*a);
  }
  return call;
}

std::string encode_reply(std::uint64_t id, const Reply& reply) {
  if (reply.ok) return fmt::format(R"({{"id":{},"ok":true,"value":{}}})", id, dump_json(reply.value));
  return fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id, dump_json(Json(reply.error)));
}

std::string encode_event(std::string_view name, const Json& payload) {
  return fmt::format(R"({{"event":{},"payload":{}}})", dump_json(Json(name)), dump_json(payload));
}

std::string encode_event_text(std::string_view name, std::string_view payload) {
  std::string out;
  out.reserve(name.size() + payload.size() + 24);
  out.append(R"({"event":)");
  append_json_string(out, name);
  out.append(R"(,"payload":)");
  out.append(payload);
  out += '}';
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  // Plain ASCII is escaped here; anything else goes through the JSON
  // library, which also replaces invalid UTF-8.
  for (unsigned char c : text)
    if (c >= 0x80) {
      out.append(dump_json(Json(std::string(text))));
      return;
    }
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string encode_events(std::span<const std::string> events, std::optional<std::uint64_t> ack) {
  constexpr std::string_view head = R"({"events":[)";
  constexpr std::size_t kTail = 32;  // "]", the number and "}"
  std::size_t size = head.size() + kTail + events.size();
  for (const auto& e : events) size += e.size();
  std::string out;
  out.reserve(size);
  out.append(head);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out.append(events[i]);
  }
  out += ']';
  if (ack) fmt::format_to(std::back_inserter(out), R"(,"ack":{})", *ack);
  out += '}';
  return out;
}

std::optional<std::uint64_t> decode_ack(std::string_view text) {
  // The bridge writes exactly this form; a call never begins so.
  constexpr std::string_view head = R"({"ack":)";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  const std::string_view digits = text.substr(head.size(), text.size() - head.size() - 1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string encode_channel(std::uint64_t channel, const Json& message) {
  return fmt::format(R"({{"channel":{},"message":{}}})", channel, dump_json(message));
}

}  // namespace tv::shell::wire
