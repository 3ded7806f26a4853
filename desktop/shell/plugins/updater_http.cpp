#include "desktop/shell/plugins/updater_http.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace tv::shell::updater {
namespace {

// A stalled connection fails after this long without a byte.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

struct Transfer {
  CURL* handle = nullptr;
  const DownloadObserver* observer = nullptr;
  std::uint64_t max_bytes = 0;
  std::string body;
  bool started = false;
  bool too_large = false;

  std::optional<std::uint64_t> content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  void start() {
    if (started) return;
    started = true;
    if (observer->started) observer->started(content_length());
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->start();
  if (t->body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  if (t->observer->chunk) t->observer->chunk(n);
  return n;
}

}  // namespace

Result<std::string> https_get(const std::string& url, const HttpsOptions& options, const DownloadObserver& observer) {
  if (!is_https(url)) return fail("Only secure (https) addresses are allowed, not \"{}\"", url);
  init_curl_once();
  CurlHandle curl(curl_easy_init());
  if (!curl) return fail("Could not start a download of {}", url);
  CURL* h = curl.get();

  Transfer t{.handle = h, .observer = &observer, .max_bytes = options.max_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // HTTPS only, for the first address and for every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file;
  if (options.ca_bundle) {
    ca_file = options.ca_bundle->string();
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  if (options.total_timeout_seconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, options.total_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      return fail("The server answered {} with HTTP status {}", url, status);
    }
    case CURLE_FILESIZE_EXCEEDED:
      return fail("{} is larger than the limit of {} bytes", url, options.max_bytes);
    case CURLE_WRITE_ERROR:
      if (t.too_large) return fail("{} is larger than the limit of {} bytes", url, options.max_bytes);
      return fail("Could not download {}: {}", url, detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first address was checked above, so a redirect took us off https.
      return fail("Only secure (https) addresses are allowed; {} redirected to an address that is not https", url);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return fail("The secure connection for {} could not be verified: {}", url, detail);
    case CURLE_OPERATION_TIMEDOUT:
      return fail("The download of {} timed out: {}", url, detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return fail("{} redirects too often", url);
    default:
      return fail("Could not download {}: {}", url, detail);
  }
  t.start();  // an empty body still starts (and ends) a download
  return std::move(t.body);
}

}  // namespace tv::shell::updater
