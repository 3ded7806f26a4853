#include "core/util/http.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/size_text.hpp"
#include "core/util/limits.hpp"
#include "core/util/text.hpp"
#include "platform/memory.hpp"
#include "platform/os_text.hpp"
#include "platform/paths.hpp"

namespace tv::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request's libcurl state: the handle, its header list and the buffer
// libcurl writes its error text into, all released together. A setting
// libcurl refuses (an unknown scheme name, memory run out) is kept, and the
// request is then not sent: sent without it, it would run on libcurl's
// defaults, every scheme allowed among them.
class Easy {
 public:
  Easy() : handle_(curl_easy_init()) {
    if (handle_) set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_));
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle_) curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }

  [[nodiscard]] CURL* get() const { return handle_; }

  template <class T>
  void set(CURLoption option, T value) {
    note(curl_easy_setopt(handle_, option, value));
  }
  // Clears a text setting. One this libcurl is built without (a CA folder,
  // which Schannel has none of) is clear already.
  void clear(CURLoption option) {
    const CURLcode rc = curl_easy_setopt(handle_, option, static_cast<const char*>(nullptr));
    if (rc != CURLE_NOT_BUILT_IN) note(rc);
  }
  // The first setting refused, if any.
  [[nodiscard]] CURLcode refused() const { return refused_; }

  void add_header(const std::string& line) {
    curl_slist* l = curl_slist_append(headers_, line.c_str());
    if (!l) return note(CURLE_OUT_OF_MEMORY);
    headers_ = l;
  }
  void apply_headers() {
    if (headers_) set(CURLOPT_HTTPHEADER, headers_);
  }

  [[nodiscard]] long status() const {
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  [[nodiscard]] std::optional<std::uint64_t> content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }
  [[nodiscard]] std::string error_text(CURLcode rc) const {
    return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(rc));
  }

 private:
  void note(CURLcode rc) {
    if (rc != CURLE_OK && refused_ == CURLE_OK) refused_ = rc;
  }

  CURL* handle_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  CURLcode refused_ = CURLE_OK;
};

}  // namespace

std::uint64_t reserve_cap(BodyCap max_bytes) { return max_bytes.bytes().value_or(kMaxReserve); }

namespace {

// Where the body goes: streamed for a successful response, else collected.
struct Transfer {
  const Easy& easy;
  const Request& request;
  Response& response;
  std::uint64_t received = 0;
  std::size_t prefaulted = 0;  // the collected body's bytes backed by memory ahead of time
  bool begun = false;
  bool streaming = false;
  bool too_large = false;
  bool stopped = false;
  // An error answer's body is kept only up to max_error_bytes; `cut` once it ended there.
  bool error_capped = false;
  bool cut = false;
  // The head being read: its status, and whether its blank line came.
  long head_status = 0;
  bool head_done = false;
  bool address_refused = false;  // by Request::https_or_origin

  // Called at the first piece of the final response, or at the end when it had none.
  void begin() {
    if (begun) return;
    begun = true;
    response.status = easy.status();
    const bool success = response.status >= 200 && response.status < 300;
    streaming = request.stream && success;
    error_capped = !success && request.max_error_bytes > 0;
    if (streaming && request.stream->started) request.stream->started(easy.content_length());
    // A collected body gets its announced length at once, rather than
    // growing by copies that briefly hold it twice; an announcement over the
    // cap (or beyond any sane size) is not taken at its word.
    if (!streaming)
      if (auto length = easy.content_length(); length && *length <= reserve_cap(request.max_bytes))
        response.body.reserve(
            static_cast<std::size_t>(error_capped ? std::min(*length, request.max_error_bytes) : *length));
  }

  // Backs the next stretch of a reserved body with memory in one call, a
  // little ahead of the bytes, so that a lying length never commits more
  // than one stretch beyond what came.
  void prefault_ahead(std::size_t n) {
    constexpr std::size_t kStretch = 8 << 20;
    if (!request.prefault_body) return;
    const std::size_t want = response.body.size() + n;
    // Only inside a reservation the body will not outgrow with this piece.
    if (want <= prefaulted || want > response.body.capacity() || response.body.capacity() < kStretch) return;
    const std::size_t from = std::max(prefaulted, response.body.size());
    const std::size_t to = std::min(response.body.capacity(), std::max(want, from + kStretch));
    if (to <= from) return;
    platform::prefault(response.body.data() + from, to - from);
    prefaulted = to;
  }

  std::size_t take(const char* data, std::size_t n) {
    begin();
    if (error_capped && received + n > request.max_error_bytes) {
      response.body.append(data, static_cast<std::size_t>(request.max_error_bytes - received));
      received = request.max_error_bytes;
      cut = true;
      return 0;  // ends the transfer; the answer is what came
    }
    if (const auto cap = request.max_bytes.bytes(); cap && received + n > *cap) {
      too_large = true;
      return 0;  // ends the transfer with a write error
    }
    received += n;
    if (!streaming) {
      prefault_ahead(n);
      response.body.append(data, n);
    } else if (request.stream->piece && !request.stream->piece(std::string_view(data, n))) {
      stopped = true;
      return 0;
    }
    return n;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->take(data, size * count);
}

// Notes each head's status line and its end, so that a failure can tell
// whether the final answer had begun.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.head_done = false;
    t.head_status = 0;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      long code = 0;
      for (std::size_t k = blank + 1; k < line.size() && k < blank + 4; ++k) {
        if (line[k] < '0' || line[k] > '9') break;
        code = code * 10 + (line[k] - '0');
      }
      t.head_status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    t.head_done = true;
  }
  return size * count;
}

// "http://host:port" of an address: its scheme and authority, lower case.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  return text::ascii_lower(url.substr(0, end));
}

bool address_allowed(std::string_view url, const std::string& http_origin) {
  const std::string origin = origin_of(url);
  if (origin.starts_with("https://")) return true;
  return !http_origin.empty() && origin == origin_of(http_origin);
}

// Before each request is sent, the first one's and every redirect's.
int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  const char* url = nullptr;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url &&
      address_allowed(url, *t.request.https_or_origin))
    return CURL_PREREQFUNC_OK;
  t.address_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.stop.stop_requested()) {
    t.stopped = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

Failure::Kind kind_of(CURLcode rc, const Transfer& t) {
  switch (rc) {
    case CURLE_WRITE_ERROR:
      if (t.too_large) return Failure::Kind::too_large;
      if (t.stopped) return Failure::Kind::stopped;
      return Failure::Kind::network;
    case CURLE_ABORTED_BY_CALLBACK: return t.address_refused ? Failure::Kind::protocol_refused : Failure::Kind::stopped;
    case CURLE_FILESIZE_EXCEEDED: return Failure::Kind::too_large;
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::Kind::protocol_refused;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR: return Failure::Kind::tls;
    case CURLE_OPERATION_TIMEDOUT: return Failure::Kind::timed_out;
    case CURLE_TOO_MANY_REDIRECTS: return Failure::Kind::too_many_redirects;
    default: return Failure::Kind::network;
  }
}

void set_method(Easy& easy, const Request& request) {
  if (request.method == "GET") {
    easy.set(CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "POST")
    easy.set(CURLOPT_POST, 1L);
  else
    easy.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body || request.method == "POST") {
    const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    easy.set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
}

}  // namespace

namespace {

// libcurl takes these as C strings: a NUL inside would silently send a
// shorter address or header than the one asked for.
std::optional<std::string> nul_cut(const Request& request) {
  auto has = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has(request.url)) return "the address";
  if (has(request.method)) return "the method";
  for (const auto& [name, value] : request.headers)
    if (has(name) || has(value)) return fmt::format("the header {:?}", name);
  if (request.ca_bundle && platform::holds_nul(*request.ca_bundle)) return "the CA file's path";
  if (has(request.protocols)) return "the allowed schemes";
  return std::nullopt;
}

}  // namespace

std::expected<Response, Failure> Client::fetch(const Request& request) const {
  if (auto cut = nul_cut(request))
    return std::unexpected(Failure{Failure::Kind::invalid_request, *cut + " holds a NUL character"});
  global_init();
  Easy easy;
  if (!easy.get()) return std::unexpected(Failure{Failure::Kind::network, "could not create an HTTP request"});

  easy.set(CURLOPT_URL, request.url.c_str());
  easy.set(CURLOPT_NOSIGNAL, 1L);
  easy.set(CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  easy.set(CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  if (request.max_redirects > 0) {
    easy.set(CURLOPT_FOLLOWLOCATION, 1L);
    easy.set(CURLOPT_MAXREDIRS, request.max_redirects);
  }
  easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
  easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = request.ca_bundle ? platform::path_to_utf8(*request.ca_bundle) : std::string();
  if (request.ca_bundle) {
    easy.set(CURLOPT_CAINFO, ca_file.c_str());
    easy.clear(CURLOPT_CAPATH);
  }
  if (request.timeout.count() > 0) easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.stall.count() > 0) {
    easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall.count()));
  }
  if (const auto cap = request.max_bytes.bytes())
    easy.set(CURLOPT_MAXFILESIZE_LARGE,
             static_cast<curl_off_t>(std::min<std::uint64_t>(*cap, std::numeric_limits<curl_off_t>::max())));
  set_method(easy, request);
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line.append(": ").append(value);
    easy.add_header(line);
  }
  easy.apply_headers();

  Response response;
  Transfer transfer{.easy = easy, .request = request, .response = response};
  easy.set(CURLOPT_WRITEFUNCTION, on_body);
  easy.set(CURLOPT_WRITEDATA, &transfer);
  easy.set(CURLOPT_HEADERFUNCTION, on_header);
  easy.set(CURLOPT_HEADERDATA, &transfer);
  if (request.buffer_size > 0) easy.set(CURLOPT_BUFFERSIZE, request.buffer_size);
  if (request.https_or_origin) {
    easy.set(CURLOPT_PREREQFUNCTION, on_prereq);
    easy.set(CURLOPT_PREREQDATA, &transfer);
  }
  if (request.stop.stop_possible()) {
    easy.set(CURLOPT_XFERINFOFUNCTION, on_progress);
    easy.set(CURLOPT_XFERINFODATA, &transfer);
    easy.set(CURLOPT_NOPROGRESS, 0L);
  }
  if (const CURLcode refused = easy.refused(); refused != CURLE_OK)
    return std::unexpected(
        Failure{.kind = Failure::Kind::invalid_request,
                .detail = fmt::format("libcurl refused a setting: {}", curl_easy_strerror(refused))});
  if (request.stop.stop_requested())
    return std::unexpected(Failure{.kind = Failure::Kind::stopped, .detail = "stopped before it began"});

  const CURLcode rc = curl_easy_perform(easy.get());
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.cut)) {
    Failure failure{kind_of(rc, transfer), easy.error_text(rc)};
    if (failure.kind == Failure::Kind::too_large)
      failure.detail =
          fmt::format("the answer is larger than {}", text::size_text(request.max_bytes.bytes().value_or(0)));
    if (transfer.address_refused)
      failure.detail = "an address that is neither https nor the origin allowed was refused";
    // A head that asked for a redirect being followed is not the final answer.
    const bool redirect = request.max_redirects > 0 && transfer.head_status >= 300 && transfer.head_status < 400;
    if (transfer.head_done && !redirect) failure.status = transfer.head_status;
    return std::unexpected(std::move(failure));
  }
  transfer.begin();
  return response;
}

namespace {

constexpr auto kReasons = std::to_array<std::pair<long, std::string_view>>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

}  // namespace

std::optional<std::string_view> reason_phrase(long code) {
  for (const auto& [c, phrase] : kReasons)
    if (c == code) return phrase;
  return std::nullopt;
}

std::string status_text(long code) {
  return fmt::format("{} {}", code, reason_phrase(code).value_or("<unknown status code>"));
}

}  // namespace tv::http
