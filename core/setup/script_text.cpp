#include "core/setup/script_text.hpp"

#include "core/util/printable.hpp"
#include "core/util/resources.hpp"
#include "core/util/text.hpp"

namespace tv::setup {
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

Result<std::string> fill_script(std::string_view text, const ScriptValues& values) {
  for (const auto& [name, value] : values)
    if (has_control_char(value))
      return fail("The value for {} holds a control character: {}", name, text::printable(value));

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
    if (name == "CLONE_SOURCE") {
      out.append(resources::get("setup/clone_source.sh"));
    } else {
      const std::string* value = nullptr;
      for (const auto& [n, v] : values)
        if (n == name) value = &v;
      if (!value) return fail("Script placeholder {} has no value", name);
      out.append(text::shell_quote(*value));
    }
    i = end + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string yaml_scalar(std::string_view value) {
  bool plain = value.starts_with('/');
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    plain = plain && ok;
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tv::setup
