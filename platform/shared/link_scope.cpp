#include <array>

#include "base/ascii.hpp"
#include "platform/process.hpp"

namespace tv::platform {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool link_in_scope(std::string_view link) {
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7f) return false;
  static constexpr std::array<std::string_view, 4> kSchemes = {"https://", "http://", "mailto:", "tel:"};
  const std::string head = text::ascii_lower(link.substr(0, kSchemes[0].size()));
  for (std::string_view scheme : kSchemes) {
    if (!head.starts_with(scheme)) continue;
    const std::string_view rest = link.substr(scheme.size());
    return rest.size() >= 2 && is_word_char(rest.front());
  }
  return false;
}

}  // namespace tv::platform
