#pragma once
// A small WebSocket client on Boost.Beast for local services that push their
// progress (ComfyUI's /ws): plain ws:// only, one connection per object, used
// from one thread at a time. Text messages are handed over whole; binary
// ones (preview images) are skipped. Every wait has a limit and every wait
// can be cancelled through a stop token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::websocket {

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};  // address look-up, connection and handshake
  // The longest wait for the next text message; 0: none.
  std::chrono::milliseconds read_timeout{0};
  std::uint64_t max_message_bytes = 16 * 1024 * 1024;
  // Extra header fields of the upgrade request (a service that checks the
  // Origin or a cookie).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Why a connection or a read ended.
struct Failure {
  enum class Kind {
    bad_address,  // not a ws://HOST:PORT/... address
    network,      // no connection, or it broke
    handshake,    // the peer did not accept the upgrade
    timed_out,    // a time-out of Options
    closed,       // the peer closed the connection (detail: its reason)
    cancelled,    // the stop token asked to stop
    too_large,    // a message over max_message_bytes
  };
  Kind kind = Kind::network;
  std::string detail;
};

class Client {
 public:
  // Connects to `url` (ws://HOST:PORT/PATH?QUERY) and completes the upgrade.
  [[nodiscard]] static std::expected<Client, Failure> connect(std::string_view url, const Options& options = {},
                                                              std::stop_token stop = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();  // drops the connection without waiting for the peer

  // The next text message, skipping binary ones. After any failure the
  // connection is gone and every later read fails the same way.
  [[nodiscard]] std::expected<std::string, Failure> read_text(std::stop_token stop = {});

  // Sends one text message, within the connect time-out.
  [[nodiscard]] std::expected<void, Failure> send_text(std::string_view text, std::stop_token stop = {});

  // Closes the connection politely (a close frame, within the connect
  // time-out); dropping the object without it is also fine.
  void close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::websocket
