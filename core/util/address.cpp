#include "core/util/address.hpp"

#include "core/util/printable.hpp"

namespace tv::address {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool char_ok(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("\"'`\\<>{}|^").find(c) == std::string_view::npos;
}

// 127.x.x.x, localhost or [::1].
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// The reason `value` fails, or empty.
std::string_view fault(std::string_view value, const Rules& rules) {
  const bool secure = value.starts_with(kHttps);
  const bool plain = rules.loopback_http && value.starts_with(kHttp);
  if (!secure && !plain) return "only https:// addresses are allowed";
  const std::string_view rest = value.substr(secure ? kHttps.size() : kHttp.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (rules.plain_root && authority.find('@') != std::string_view::npos) return "must not hold a user name";
  std::string_view host =
      authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.starts_with("["))
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  else
    host = host.substr(0, host.find(':'));
  if (host.empty()) return "no host";
  if (rules.base && value.ends_with('/')) return "must not end in /";
  if (rules.plain_root && rest.find_first_of("?#") != std::string_view::npos)
    return "must not hold a query or fragment";
  for (char c : value)
    if (!char_ok(c)) return "unexpected character";
  if (plain && !loopback_host(host)) return "http is allowed only to this machine (127.0.0.1, localhost)";
  return {};
}

}  // namespace

Result<void> check(std::string_view what, std::string_view value, Rules rules) {
  const std::string_view why = fault(value, rules);
  if (why.empty()) return {};
  return fail("Invalid {} \"{}\": {}", what, text::printable(value), why);
}

}  // namespace tv::address
