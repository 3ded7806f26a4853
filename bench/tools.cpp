// The benchmark runner's helpers (bench/run), one program with a mode each:
//
//   tolvanger-bench echo-server
//       A minimal WebSocket server on 127.0.0.1 that answers every call
//       {"id":N,"cmd":...,"args":{"text":T}} with {"id":N,"ok":true,"value":T},
//       the page protocol's shape, and nothing else. Prints its port.
//   tolvanger-bench round-trips URL ORIGIN COOKIE COUNT
//       COUNT calls of "__test_echo", one after the other, over a page socket;
//       prints each round trip in microseconds.
//   tolvanger-bench step-events URL ORIGIN COOKIE
//       Runs a setup step over a page socket and counts its output events
//       until the answer; prints the count and the time from call to answer.
//   tolvanger-bench serve-bytes SIZE
//       An HTTP server on 127.0.0.1 answering every GET with SIZE bytes (and
//       their Content-Length), one thread per connection. Prints its port.
//   tolvanger-bench http-get URL collect|stream
//       One GET through the application's HTTP client, the body collected
//       or streamed (and dropped); prints the byte count.
//   tolvanger-bench fill-fresh SIZE
//       Fills SIZE bytes of fresh memory the plain way; prints the time taken.
//   tolvanger-bench http-load URL SECONDS CONNECTIONS
//       Keeps CONNECTIONS keep-alive connections busy with GETs of URL for
//       SECONDS; prints the answers counted and the time taken.
//   tolvanger-bench first-paint RGB -- PROGRAM ARGS...
//       Starts PROGRAM on the X display and waits until its window shows the
//       colour RGB (hex) three quarters of the way down its middle; prints
//       the time from the start, then after 5 s the resident memory of the
//       program and its children, and ends them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/util/http.hpp"
#include "core/util/websocket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int usage() {
  std::fprintf(stderr, "usage: see the comment at the top of bench/tools.cpp\n");
  return 2;
}

// ---- WebSocket ----

int echo_server() {
  namespace net = boost::asio;
  namespace ws = boost::beast::websocket;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::printf("%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    net::ip::tcp::socket socket(ioc);
    acceptor.accept(socket);
    socket.set_option(net::ip::tcp::no_delay(true));
    std::thread([s = std::move(socket)]() mutable {
      boost::beast::error_code ec;
      ws::stream<net::ip::tcp::socket> stream(std::move(s));
      stream.accept(ec);
      boost::beast::flat_buffer buffer;
      while (!ec) {
        buffer.clear();
        stream.read(buffer, ec);
        if (ec) break;
        const Json call = Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (call.is_discarded()) continue;
        const std::string reply = Json{{"id", call["id"]}, {"ok", true}, {"value", call["args"]["text"]}}.dump();
        stream.text(true);
        stream.write(net::buffer(reply), ec);
      }
    }).detach();
  }
}

std::expected<tv::websocket::Client, std::string> page_socket(const std::string& url, const std::string& origin,
                                                              const std::string& cookie) {
  tv::websocket::Options options;
  options.read_timeout = std::chrono::seconds(600);
  options.max_message_bytes = 64 << 20;
  if (!origin.empty()) options.headers.emplace_back("Origin", origin);
  if (!cookie.empty()) options.headers.emplace_back("Cookie", cookie);
  auto ws = tv::websocket::Client::connect(url, options);
  if (!ws) return std::unexpected(ws.error().detail);
  return std::move(*ws);
}

// The next text from the host, as a page's bridge takes it: a numbered
// batch of events is acknowledged once read, since the host paces its
// batches by those acknowledgements and would otherwise stop sending.
std::optional<std::string> read_frame(tv::websocket::Client& ws) {
  auto text = ws.read_text();
  if (!text) return std::fprintf(stderr, "read: %s\n", text.error().detail.c_str()), std::nullopt;
  if (!text->starts_with("{\"events\":") || !text->ends_with("}")) return std::move(*text);
  if (const auto at = text->rfind(",\"ack\":"); at != std::string::npos) {
    const std::string number = text->substr(at + 7, text->size() - at - 8);
    if (!ws.send_text("{\"ack\":" + number + "}")) return std::nullopt;
  }
  return std::move(*text);
}

int round_trips(const std::string& url, const std::string& origin, const std::string& cookie, int count) {
  auto ws = page_socket(url, origin, cookie);
  if (!ws) return std::fprintf(stderr, "connect: %s\n", ws.error().c_str()), 1;
  Json samples = Json::array();
  for (int i = 1; i <= count; ++i) {
    const std::string call = Json{{"id", i}, {"cmd", "__test_echo"}, {"args", {{"text", "ping"}}}}.dump();
    const auto start = Clock::now();
    if (!ws->send_text(call)) return 1;
    for (;;) {
      auto text = read_frame(*ws);
      if (!text) return 1;
      if (!text->starts_with("{\"events\":")) break;  // events for every page are not the answer
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("%s\n", Json{{"us", samples}}.dump().c_str());
  return 0;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

int step_events(const std::string& url, const std::string& origin, const std::string& cookie) {
  auto ws = page_socket(url, origin, cookie);
  if (!ws) return std::fprintf(stderr, "connect: %s\n", ws.error().c_str()), 1;
  const auto start = Clock::now();
  if (!ws->send_text(R"({"id":1,"cmd":"run_setup_step","args":{"stepId":"cuda_toolkit"}})")) return 1;
  std::size_t lines = 0;
  for (;;) {
    auto text = read_frame(*ws);
    if (!text) return 1;
    if (!text->starts_with("{\"events\":")) break;
    lines += count_of(*text, "\"setup-step-output\"");
  }
  std::printf("%s\n", Json{{"lines", lines}, {"seconds", seconds_since(start)}}.dump().c_str());
  return 0;
}

// ---- HTTP ----

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int serve_bytes(std::uint64_t size) {
  std::uint16_t port = 0;
  const int fd = listen_loopback(port);
  if (fd < 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  static std::string block(1 << 20, 'x');
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, size] {
      char buf[8192];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
          "\r\nConnection: close\r\n\r\n";
      bool ok = ::write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size());
      for (std::uint64_t left = size; ok && left > 0;) {
        const std::size_t n = std::min<std::uint64_t>(left, block.size());
        const ssize_t w = ::write(c, block.data(), n);
        ok = w > 0;
        if (ok) left -= static_cast<std::uint64_t>(w);
      }
      ::close(c);
    }).detach();
  }
}

int http_get(const std::string& url, bool collect) {
  std::uint64_t bytes = 0;
  tv::http::Request request{
      .url = url, .max_bytes = tv::http::BodyCap::unbounded(), .buffer_size = 512 * 1024, .prefault_body = true};
  if (!collect)
    request.stream = tv::http::BodyStream{.started = {}, .piece = [&](std::string_view p) {
                                            bytes += p.size();
                                            return true;
                                          }};
  auto r = tv::http::Client().fetch(request);
  if (!r) return std::fprintf(stderr, "GET failed: %s\n", r.error().detail.c_str()), 1;
  if (collect) bytes = r->body.size();
  std::printf("%llu\n", static_cast<unsigned long long>(bytes));
  return 0;
}

// What filling fresh memory with SIZE bytes costs on its own: a reserved
// string appended to in 1 MiB pieces, as a plain program would collect a body.
int fill_fresh(std::uint64_t size) {
  static const std::string block(1 << 20, 'x');
  const auto start = Clock::now();
  std::string body;
  body.reserve(size);
  while (body.size() < size) body.append(block.data(), std::min<std::uint64_t>(block.size(), size - body.size()));
  std::printf("%s\n", Json{{"seconds", seconds_since(start)}, {"bytes", body.size()}}.dump().c_str());
  return 0;
}

// One keep-alive connection asking for `target` again and again; counts the
// whole answers (Content-Length bodies) until `until`.
void load_one(sockaddr_in where, const std::string& host, const std::string& target, Clock::time_point until,
              std::atomic<std::uint64_t>& answers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::string in;
  char buf[16384];
  while (Clock::now() < until) {
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = in.find("content-length: ");
        const auto cl2 = in.find("Content-Length: ");
        const auto at = cl != std::string::npos && cl < end ? cl : cl2;
        if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
        if (in.size() >= end + 4 + length) {
          in.erase(0, end + 4 + length);
          ++answers;
          break;
        }
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}

int http_load(const std::string& url, double seconds, int connections) {
  // http://127.0.0.1:PORT/PATH only.
  const auto rest = url.substr(std::strlen("http://"));
  const auto slash = rest.find('/');
  const std::string host = rest.substr(0, slash), target = rest.substr(slash);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1))));
  ::inet_pton(AF_INET, host.substr(0, host.find(':')).c_str(), &where.sin_addr);
  std::atomic<std::uint64_t> answers{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) threads.emplace_back(load_one, where, host, target, until, std::ref(answers));
  for (auto& t : threads) t.join();
  std::printf("%s\n", Json{{"answers", answers.load()}, {"seconds", seconds_since(start)}}.dump().c_str());
  return 0;
}

// ---- the window ----

// The process tree's resident memory in KiB.
std::uint64_t tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::uint64_t> rss;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) parent[pid] = std::atoi(line.c_str() + 5);
      if (line.starts_with("VmRSS:")) rss[pid] = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
  }
  if (proc) ::closedir(proc);
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent)
      if (tree.contains(pp) && tree.insert(pid).second) grew = true;
  }
  std::uint64_t total = 0;
  for (pid_t p : tree) total += rss[p];
  return total;
}

// A viewable top-level window showing `rgb` at (w/2, 3h/4).
bool painted(Display* d, unsigned long rgb) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.width < 200 || a.height < 200)
      continue;
    XImage* img = XGetImage(d, children[i], a.width / 2, a.height * 3 / 4, 1, 1, AllPlanes, ZPixmap);
    if (!img) continue;
    found = (XGetPixel(img, 0, 0) & 0xffffff) == rgb;
    XDestroyImage(img);
  }
  if (children) XFree(children);
  return found;
}

int first_paint(unsigned long rgb, std::vector<std::string> argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::fprintf(stderr, "no X display\n"), 1;
  // An error for a window that went away between the listing and the look is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ) != 0)
    return std::fprintf(stderr, "cannot start %s\n", args[0]), 1;
  double paint = -1;
  while (seconds_since(start) < 60) {
    if (painted(d, rgb)) {
      paint = seconds_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (seconds_since(start) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto kib = tree_rss_kib(pid);
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::kill(-pid, SIGKILL);
  XCloseDisplay(d);
  std::printf("%s\n", Json{{"seconds", paint}, {"rss_kib", kib}}.dump().c_str());
  return paint < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  const std::string& mode = a[0];
  if (mode == "echo-server") return echo_server();
  if (mode == "round-trips" && a.size() == 5) return round_trips(a[1], a[2], a[3], std::stoi(a[4]));
  if (mode == "step-events" && a.size() == 4) return step_events(a[1], a[2], a[3]);
  if (mode == "serve-bytes" && a.size() == 2) return serve_bytes(std::stoull(a[1]));
  if (mode == "fill-fresh" && a.size() == 2) return fill_fresh(std::stoull(a[1]));
  if (mode == "http-get" && a.size() == 3) return http_get(a[1], a[2] == "collect");
  if (mode == "http-load" && a.size() == 4) return http_load(a[1], std::stod(a[2]), std::stoi(a[3]));
  if (mode == "first-paint" && a.size() >= 4 && a[2] == "--")
    return first_paint(std::stoul(a[1], nullptr, 16), {a.begin() + 3, a.end()});
  return usage();
}
