/*
 * Fetches a URL over HTTPS on the shared HTTP client and hands each piece of the body to a sink as
 * it arrives. https_stream checks the address, joins the caller's observer and sink into the
 * client's body stream, and limits the first request and every redirect to https. It turns each
 * failure kind, and any status outside 2xx, into a text the page can show. https_get builds on it
 * by gathering the body into one string.
 */
#include "desktop/shell/plugins/updater_http.hpp"

#include "core/util/address.hpp"
#include "core/util/http.hpp"

namespace tv::shell::updater {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
// A stalled connection fails after this long without a byte.
constexpr std::chrono::seconds kStall{60};
constexpr long kMaxRedirects = 5;

}  // namespace

Result<void> https_stream(const std::string& url, const HttpsOptions& options, const DownloadObserver& observer,
                          const PieceSink& piece) {
  // An address that address::check refuses fails here with its text, before any connection is
  // made.
  if (auto ok = address::check("update address", url); !ok) return ok;
  http::BodyStream stream{
      .started =
          [&](std::optional<std::uint64_t> length) {
            if (observer.started) observer.started(length);
          },
      .piece =
          [&](std::string_view p) {
            // A piece the sink refuses stops the download before the observer counts it, so
            // progress covers only accepted bytes.
            if (!piece(p)) return false;
            if (observer.chunk) observer.chunk(p.size());
            return true;
          },
  };
  const http::Request request{
      .url = url,
      .timeout = std::chrono::seconds(options.total_timeout_seconds),
      .connect_timeout = kConnectTimeout,
      .stall = kStall,
      .protocols = "https",  // for the first address and for every redirect
      .max_redirects = kMaxRedirects,
      .ca_bundle = options.ca_bundle,
      .max_bytes = options.max_bytes,
      .stream = std::move(stream),
  };
  auto response = http::Client().fetch(request);
  if (!response) {
    const std::string& detail = response.error().detail;
    using Kind = http::Failure::Kind;
    switch (response.error().kind) {
      case Kind::too_large:
        // A cap that gives no byte count is shown as a limit of 0.
        return fail("{} is larger than the limit of {} bytes", url, options.max_bytes.bytes().value_or(0));
      case Kind::protocol_refused:
        // The first address was checked above, so a redirect took us off https.
        return fail("Only secure (https) addresses are allowed; {} redirected to an address that is not https", url);
      case Kind::tls: return fail("The secure connection for {} could not be verified: {}", url, detail);
      case Kind::timed_out: return fail("The download of {} timed out: {}", url, detail);
      case Kind::too_many_redirects: return fail("{} redirects too often", url);
      case Kind::network:
      case Kind::stopped:
      case Kind::invalid_request: break;
    }
    return fail("Could not download {}: {}", url, detail);
  }
  // Reached only after the body was fetched in full: a 404 page still fails here.
  if (response->status < 200 || response->status >= 300)
    return fail("The server answered {} with HTTP status {}", url, response->status);
  return {};
}

Result<std::string> https_get(const std::string& url, const HttpsOptions& options, const DownloadObserver& observer) {
  std::string body;
  DownloadObserver collecting{
      .started =
          [&](std::optional<std::uint64_t> length) {
            // Reserves only a declared length within the client's reserve cap, so a large
            // Content-Length reserves nothing in advance; the string still grows as pieces arrive.
            if (length && *length <= http::reserve_cap(options.max_bytes))
              body.reserve(static_cast<std::size_t>(*length));
            if (observer.started) observer.started(length);
          },
      .chunk = observer.chunk,
  };
  auto got = https_stream(url, options, collecting, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!got) return std::unexpected(got.error());
  return body;
}

}  // namespace tv::shell::updater
