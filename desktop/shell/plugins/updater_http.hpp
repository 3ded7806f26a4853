#pragma once
// The updater's one way onto the network: a GET over HTTPS only, with the
// certificate checked, bounded in size and time, on the shared HTTP client.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tv::shell::updater {

struct HttpsOptions {
  // Trust only the authorities in this file instead of the system's store.
  std::optional<std::filesystem::path> ca_bundle;
  std::uint64_t max_bytes = 0;      // the body may not be larger; 0: no limit
  long total_timeout_seconds = 0;   // 0: only the stall limit applies
};

struct DownloadObserver {
  // Once, before the first piece: the body's length when the server said it.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each piece as it arrives.
  std::function<void(std::size_t length)> chunk;
};

// The body of `url`. Anything but an https address (the redirects included),
// a certificate that does not check out, an HTTP error status, a stall, or a
// body over the limit fails with a text that says which.
[[nodiscard]] Result<std::string> https_get(const std::string& url, const HttpsOptions& options,
                                            const DownloadObserver& observer = {});

}  // namespace tv::shell::updater
