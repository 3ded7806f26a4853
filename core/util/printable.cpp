#include "core/util/printable.hpp"

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace tv::text {
namespace {

void append_escaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
}

// U+0080-U+009F: their UTF-8 form is C2 80 to C2 9F.
bool c1_control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

void append_ascii(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f)
    append_escaped(out, std::string_view(&c, 1));
  else
    out += c;
}

}  // namespace

std::string printable(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const auto seq = utf8_sequence(value);
    const auto bytes = value.substr(0, seq.length);
    if (seq.length == 1 && seq.valid)
      append_ascii(out, bytes[0]);
    else if (!seq.valid || c1_control(bytes))
      append_escaped(out, bytes);
    else
      out += bytes;
    value.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace tv::text
