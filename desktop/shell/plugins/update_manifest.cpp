/*
 * Parses and orders semantic versions and reads the release server's JSON update manifest.
 * parse_version first cuts off and checks the build part, then the pre-release identifiers, then
 * the three numeric core parts. compare ranks two parsed versions by their core, then by
 * pre-release identifiers through compare_identifier. parse_manifest validates the document and
 * keeps the parsed version beside its text, and package_for picks one platform's url and
 * signature. check_signed_version compares any version named in a signed trusted comment with the
 * running and offered versions.
 */
#include "desktop/shell/plugins/update_manifest.hpp"

#include <algorithm>
#include <charconv>

#include "core/util/printable.hpp"

namespace tv::shell::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rejects empty, non-digit and leading-zero text; from_chars also fails on overflow, so
// "18446744073709551616" (2^64) gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros, as semantic versions require.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts: "a..b" gives "a", "", "b", and "" gives one empty part. Callers that check
// each identifier therefore reject doubled, leading or trailing separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

bool identifier_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// number() forbids leading zeros in numeric pre-release identifiers, so the longer digit string is
// the larger number. "10" against "9" compares lengths 2 and 1 and is greater, where plain text
// order would say less.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a <=> b;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

// Gives null both for a missing key and for an explicit JSON null, so the caller treats both as
// absent.
const Json* string_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// The build part is cut first, so a '-' inside it does not start a pre-release: "v1.2.3-rc.1+b-7"
// keeps ["rc", "1"] and 1.2.3, and "b-7" is only checked. The first '-' left starts the
// pre-release, whose identifiers may themselves contain '-'.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Numeric identifiers must also pass number(), so "rc.01" fails on the leading zero.
      if (!identifier_ok(id) || (all_digits(id) && !number(id))) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); std::is_neq(c)) return c;
  // A release ranks above its own pre-release: 1.0.0 against 1.0.0-rc.1 is greater, and two
  // releases with equal cores are equal.
  if (a.pre_release.empty() || b.pre_release.empty())
    return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
           : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                        : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); std::is_neq(c)) return c;
  // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-rc.1 is less
  // than 1.0.0-rc.1.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return fail(Error(document.error()).context("The update manifest is not valid JSON"));
  const Json j = std::move(*document);
  if (!j.is_object()) return fail("The update manifest is not a JSON object");
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return fail("The update manifest has no \"version\" text");
  Manifest m;
  m.version = version->get<std::string>();
  auto parsed = parse_version(m.version);
  if (!parsed) return fail("The update manifest's version \"{}\" is not a semantic version", m.version);
  m.parsed = std::move(*parsed);
  // A non-null notes or pub_date must be a string; a missing one is stored as JSON null, which
  // callers read as absent.
  for (auto [key, field] : {std::pair{"notes", &m.notes}, std::pair{"pub_date", &m.pub_date}}) {
    const Json* v = string_or_null(j, key);
    if (v && !v->is_string()) return fail("The update manifest's \"{}\" is not a text", key);
    *field = v ? *v : Json(nullptr);
  }
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return fail("The update manifest has no \"platforms\" object");
  // The platform entries themselves are checked only when package_for reads one.
  m.platforms = *platforms;
  return m;
}

Result<Package> package_for(const Manifest& manifest, std::string_view platform) {
  auto it = manifest.platforms.find(platform);
  if (it == manifest.platforms.end() || !it->is_object())
    return fail("The update {} has no package for this platform ({})", manifest.version, platform);
  auto url = it->find("url");
  auto signature = it->find("signature");
  // An empty url or signature string counts as missing.
  if (url == it->end() || !url->is_string() || url->get_ref<const std::string&>().empty())
    return fail("The update manifest's package for {} has no \"url\"", platform);
  if (signature == it->end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
    return fail("The update manifest's package for {} has no \"signature\"", platform);
  return Package{url->get<std::string>(), signature->get<std::string>()};
}

// Checks every tab-separated "version:" field, not only the first; when there is none it succeeds
// without consulting the running version. Versions compare by precedence, so build parts do not
// matter. With running 0.2.2 and offered 0.2.3, a comment naming 0.2.1 fails as not newer, and one
// naming 0.2.4 fails as not the offered one.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view running,
                                  std::string_view offered) {
  constexpr std::string_view kField = "version:";
  const auto running_version = parse_version(running), offered_version = parse_version(offered);
  for (auto field : split(trusted_comment, '\t')) {
    if (!field.starts_with(kField)) continue;
    const std::string_view named = field.substr(kField.size());
    auto version = parse_version(named);
    if (!version)
      return fail("The update was refused: its signature names the version \"{}\", which is not a semantic version",
                  text::printable(named));
    // If the running or offered version does not parse, any named version is refused, because
    // nothing can be shown to be newer or equal.
    if (!running_version || std::is_lteq(compare(*version, *running_version)))
      return fail("The update was refused: it is signed as version {}, which is not newer than the running {}", named,
                  running);
    if (!offered_version || std::is_neq(compare(*version, *offered_version)))
      return fail("The update was refused: it is signed as version {}, but the update manifest offers {}", named,
                  offered);
  }
  return {};
}

}  // namespace tv::shell::updater
