#pragma once
// The page's one origin. The web view serves the interface from memory under
// this scheme and host; local storage is keyed by the origin, so it must
// never change between runs.
#include <string_view>

namespace tv::shell {

inline constexpr std::string_view kAppScheme = "tolvanger";
inline constexpr std::string_view kAppOrigin = "tolvanger://localhost";
inline constexpr std::string_view kAppUrl = "tolvanger://localhost/";

// True for an address on the application's own origin (exactly the scheme
// and host, then the path), the only place the web view may go and the only
// page whose calls the backend accepts.
[[nodiscard]] constexpr bool is_app_url(std::string_view url) {
  return url.starts_with(kAppOrigin) && url.size() > kAppOrigin.size() && url[kAppOrigin.size()] == '/';
}

}  // namespace tv::shell
