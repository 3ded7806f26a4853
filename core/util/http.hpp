#pragma once
// A small HTTP client on libcurl: one request per call, each on its own
// handle (so safe from several threads), answering the status and the body,
// whole or streamed piece by piece. Every limit is per request: the protocols
// allowed (for redirects too), the authorities trusted, time-outs and a cap on
// the body's size.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string body;  // empty when the body was streamed
};

// Takes the body of a successful (2xx) response as it arrives, instead of
// Response::body. Any other status is not streamed: its body is collected in
// Response::body so that the caller can show what the server said.
struct BodyStream {
  // Once, before the first piece (for an empty body: once, at the end), with
  // the body's length when the server announced it.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each piece in order; answering false stops the transfer (Failure::stopped).
  std::function<bool(std::string_view piece)> piece;
};

// The largest body a request takes. It has no default, so that every request
// says its bound: a number of bytes, or, only for a body streamed to where its
// size is looked after (a model file written to disk), unbounded().
class BodyCap {
 public:
  // At most `bytes`.
  constexpr BodyCap(std::uint64_t bytes) : bytes_(bytes) {}
  [[nodiscard]] static constexpr BodyCap unbounded() { return {}; }

  // The bound; none for unbounded().
  [[nodiscard]] constexpr std::optional<std::uint64_t> bytes() const { return bytes_; }

 private:
  constexpr BodyCap() = default;
  std::optional<std::uint64_t> bytes_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // none: no body is sent
  // Time-outs; 0 means none. `stall` fails a transfer that receives no byte
  // for that long, however long the whole may take.
  std::chrono::milliseconds timeout{0};  // the whole request
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds stall{0};
  // The schemes the address, and every address redirected to, may use
  // (libcurl's comma-separated names, e.g. "https").
  std::string protocols = "http,https";
  long max_redirects = 0;  // 0: a redirect is answered as the response it is
  // When set, every address the request goes to, each redirect's included,
  // is https or on this one http origin ("http://127.0.0.1:8080"; empty:
  // none), checked before its request is sent (Failure::protocol_refused).
  std::optional<std::string> https_or_origin;
  // Trust only the authorities in this file instead of the system's store.
  std::optional<std::filesystem::path> ca_bundle;
  BodyCap max_bytes;  // the largest body accepted; a request names it
  // The most of an answer's body that is kept when its status is outside
  // 200-299 (an error page, shown or logged, never a result): the answer
  // ends there and the rest is not read. 0: such a body is taken as any.
  std::uint64_t max_error_bytes = 0;
  std::optional<BodyStream> stream;
  // Asked to stop, the request ends soon with Failure::stopped, also while it
  // waits for a server that sends nothing.
  std::stop_token stop;
  // libcurl's receive buffer in bytes (0: its default); larger pieces mean
  // fewer calls of BodyStream::piece on a long body.
  long buffer_size = 0;
  // For a collected body of many megabytes whose length was announced: its
  // room is backed with memory a stretch ahead of the bytes, in one call per
  // stretch, rather than page by page as they arrive. A tuning for bodies far
  // larger than any the application collects (the body benchmark's).
  bool prefault_body = false;
};

// Why a request ended without a whole response.
struct Failure {
  enum class Kind {
    network,             // no connection, or it broke
    timed_out,           // a time-out or the stall limit
    tls,                 // the secure connection could not be verified
    protocol_refused,    // the address or a redirect used a scheme not allowed
    too_many_redirects,  // more than max_redirects
    too_large,           // the body is over max_bytes (detail: "the answer is larger than 8 MiB")
    stopped,             // the body stream or the stop token asked to stop
    invalid_request,     // the address, method, a header or the CA file holds a NUL, or libcurl refused a setting
  };
  Kind kind = Kind::network;
  std::string detail;  // libcurl's description
  // The final answer's status once its whole head had arrived (the failure
  // came while its body was read); none when no answer came.
  std::optional<long> status;
};

// The most room set aside up front for a body whose length was announced:
// the request's own cap, or without one this much.
inline constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
[[nodiscard]] std::uint64_t reserve_cap(BodyCap max_bytes);

class Client {
 public:
  Client() = default;

  // Fails only when no whole response arrived; any HTTP status is a response.
  [[nodiscard]] std::expected<Response, Failure> fetch(const Request& request) const;
};

// The standard reason phrase of a status code ("Not Found"); nothing for a
// code without one. The phrase is ours, never the server's words.
[[nodiscard]] std::optional<std::string_view> reason_phrase(long code);
// "404 Not Found"; a code without a standard reason phrase reads
// "599 <unknown status code>".
[[nodiscard]] std::string status_text(long code);

}  // namespace tv::http
