#pragma once
// The updater's one way onto the network: a GET over HTTPS only, with the
// certificate checked, bounded in size and time, on the shared HTTP client.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/util/http.hpp"

namespace tv::shell::updater {

struct HttpsOptions {
  // Trust only the authorities in this file instead of the system's store.
  std::optional<std::filesystem::path> ca_bundle;
  http::BodyCap max_bytes;         // the body may not be larger
  long total_timeout_seconds = 0;  // 0: only the stall limit applies
};

struct DownloadObserver {
  // Once, before the first piece: the body's length when the server said it.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each piece as it arrives.
  std::function<void(std::size_t length)> chunk;
};

// Gathers the lengths of a download's pieces into fewer progress messages:
// one once `bytes` have gathered or `every` has passed since the last one,
// and whatever is left at finish(). The lengths sent add up to the lengths
// given, so the page's total still comes to the body's size.
class ProgressCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kEvery{50};

  explicit ProgressCoalescer(std::function<void(std::uint64_t length)> send, std::uint64_t bytes = kBytes,
                             Clock::duration every = kEvery, Clock::time_point start = Clock::now())
      : send_(std::move(send)), bytes_(bytes), every_(every), last_(start) {}

  void add(std::uint64_t length, Clock::time_point now = Clock::now()) {
    gathered_ += length;
    if (gathered_ >= bytes_ || now - last_ >= every_) flush(now);
  }
  void finish() { flush(Clock::now()); }

 private:
  void flush(Clock::time_point now) {
    last_ = now;
    if (gathered_ == 0) return;
    send_(gathered_);
    gathered_ = 0;
  }

  std::function<void(std::uint64_t)> send_;
  std::uint64_t bytes_;
  Clock::duration every_;
  Clock::time_point last_;
  std::uint64_t gathered_ = 0;
};

// Hands the body of `url` to `piece` as it arrives (false stops the
// download, which then fails). Fails as https_get does.
using PieceSink = std::function<bool(std::string_view piece)>;
[[nodiscard]] Result<void> https_stream(const std::string& url, const HttpsOptions& options,
                                        const DownloadObserver& observer, const PieceSink& piece);

// The body of `url`. Anything but an https address (the redirects included),
// a certificate that does not check out, an HTTP error status, a stall, or a
// body over the limit fails with a text that says which.
[[nodiscard]] Result<std::string> https_get(const std::string& url, const HttpsOptions& options,
                                            const DownloadObserver& observer = {});

}  // namespace tv::shell::updater
