#include "core/util/template.hpp"

#include "core/util/printable.hpp"
#include "core/util/text.hpp"

namespace tv::text {
namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

bool has_control_char(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<std::string> fill_placeholders(std::string_view text, const Placeholders& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find('@', i);
    if (at == std::string_view::npos) break;
    size_t end = at + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == at + 1 || end >= text.size() || text[end] != '@') {
      out.append(text.substr(i, at + 1 - i));
      i = at + 1;
      continue;
    }
    std::string_view name = text.substr(at + 1, end - at - 1);
    out.append(text.substr(i, at - i));
    const Placeholder* found = nullptr;
    for (const auto& p : values)
      if (p.name == name) found = &p;
    if (!found) return fail("Script placeholder {} has no value", name);
    out.append(found->verbatim ? found->value : shell_quote(found->value));
    i = end + 1;
  }
  out.append(text.substr(i));
  return out;
}

Result<std::string> fill_script_text(std::string_view text, const Placeholders& values) {
  for (const auto& p : values)
    if (!p.verbatim && has_control_char(p.value))
      return fail("The value for {} holds a control character: {}", p.name, printable(p.value));
  return fill_placeholders(text, values);
}

}  // namespace tv::text
