#pragma once
// A small HTTP client on libcurl: one request at a time per call, each with
// its own time-out, answering the status and the whole body. Safe to use from
// several threads (every request has its own handle).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.hpp"

namespace tv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;          // none: no body is sent
  std::chrono::milliseconds timeout{0};     // whole request; 0: no time-out
};

class Client {
 public:
  Client() = default;

  // Fails only when no response arrived (connection, time-out): the error
  // text is libcurl's description. Any HTTP status is a response.
  [[nodiscard]] Result<Response> send(const Request& request) const;

  [[nodiscard]] Result<Response> get(std::string url, std::chrono::milliseconds timeout, Headers headers = {}) const {
    return send(Request{"GET", std::move(url), std::move(headers), std::nullopt, timeout});
  }
  [[nodiscard]] Result<Response> post(std::string url, std::optional<std::string> body,
                                      std::chrono::milliseconds timeout, Headers headers = {}) const {
    return send(Request{"POST", std::move(url), std::move(headers), std::move(body), timeout});
  }
};

}  // namespace tv::http
