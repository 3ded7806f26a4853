#pragma once
// The update manifest the release server publishes, and the version order
// that decides whether it offers something newer than what runs.
//
// {"version": "0.2.3", "notes": "…", "pub_date": "2025-01-01T00:00:00Z",
//  "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/shell/invocation.hpp"

namespace tv::shell::updater {

// The manifest's key for the package of this build.
#ifdef _WIN32
inline constexpr std::string_view kPlatformKey = "windows-x86_64";
#else
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#endif

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release and
// "+" build part; a leading "v" is allowed.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};

[[nodiscard]] std::optional<Version> parse_version(std::string_view text);
// Precedence order: build parts are ignored; a pre-release ranks below its
// release; numeric identifiers compare as numbers and below alphanumeric ones.
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

struct Package {
  std::string url;
  std::string signature;  // the .minisig text, usually as base64
};

struct Manifest {
  std::string version;
  Version parsed;
  Json notes;      // a string or null
  Json pub_date;   // a string or null
  Json platforms;  // object: platform key -> package
};

[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);
// The package for `platform`, or a failure naming what is missing.
[[nodiscard]] Result<Package> package_for(const Manifest& manifest, std::string_view platform = kPlatformKey);

// The manifest is not signed, so it could offer a newer version and point at
// an older release, validly signed and still on the server. A release may
// name its version in the signed trusted comment, as a "version:" field among
// the tab-separated "key:value" fields minisign writes there
// ("timestamp:…\tfile:…\tversion:0.2.3"). Each version named must be newer
// than `running` and be the manifest's `offered` one; a comment that names
// none leaves the manifest's version, already compared, to stand.
[[nodiscard]] Result<void> check_signed_version(std::string_view trusted_comment, std::string_view running,
                                                std::string_view offered);

}  // namespace tv::shell::updater
