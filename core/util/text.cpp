#include "core/util/text.hpp"

#include <cstdint>

namespace tv::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the lead
// byte is invalid; `*bad` gets the length of the maximal invalid subpart.
size_t valid_sequence(std::string_view s, size_t* bad) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      *bad = i;
      return 0;
    }
    uint8_t x = b(i);
    uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

Utf8Sequence utf8_sequence(std::string_view bytes) {
  size_t bad = 0;
  const size_t n = valid_sequence(bytes, &bad);
  if (n == 0) return {.length = bad, .valid = false};
  return {.length = n, .valid = true};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto seq = utf8_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto seq = utf8_sequence(bytes);
    out.append(seq.valid ? bytes.substr(0, seq.length) : kReplacement);
    bytes.remove_prefix(seq.length);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string percent_encode(std::string_view value, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                 (u < 0x80 && kept.find(c) != std::string_view::npos);
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace tv::text
