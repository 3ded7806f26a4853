#pragma once
// Who may talk to the loopback host. The host can run every application
// command (uninstall, scripts, file deletion), so a request must come from the
// page this launch handed out: it carries the per-launch token, names this
// host exactly (no DNS rebinding) and, for the WebSocket, comes from this
// origin (no cross-site WebSocket hijacking).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv::webhost {

// A fresh 32-byte random token, as 64 lower-case hex digits.
[[nodiscard]] std::string make_token();

// Constant-time comparison of an offered token with the launch's.
[[nodiscard]] bool token_matches(std::string_view offered, std::string_view token);

class Access {
 public:
  Access(std::string token, std::uint16_t port);

  // "127.0.0.1:PORT" or "localhost:PORT", exactly.
  [[nodiscard]] bool host_allowed(std::string_view host_header) const;
  // "http://" followed by an allowed host, exactly.
  [[nodiscard]] bool origin_allowed(std::string_view origin_header) const;
  // The launch token in the query of a request target ("/?token=…").
  [[nodiscard]] bool query_token_ok(std::string_view target) const;
  // The launch token in this launch's cookie.
  [[nodiscard]] bool cookie_ok(std::string_view cookie_header) const;

  [[nodiscard]] std::string set_cookie_value() const;
  // The address a browser opens: "http://127.0.0.1:PORT/?token=…".
  [[nodiscard]] std::string start_url() const;

 private:
  std::string token_;
  std::uint16_t port_;
  std::string cookie_name_;  // named after the port: cookies do not tell ports apart
};

// The value of `key` in a query string ("a=1&token=x"), undecoded.
[[nodiscard]] std::optional<std::string_view> query_value(std::string_view query, std::string_view key);
// The value of cookie `name` in a Cookie header ("a=1; b=2").
[[nodiscard]] std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

}  // namespace tv::webhost
