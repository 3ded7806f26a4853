#include "tools/webhost/page.hpp"

#include <fmt/format.h>

#include "core/util/resources.hpp"

namespace tv::webhost {
namespace {

// Defines the host's half of the bridge: __TOLVANGER_POST__ sends one JSON
// text, and every text that arrives goes to __TOLVANGER__.receive in order.
constexpr std::string_view kTransport = R"JS(
(function () {
  "use strict";
  var socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "@SOCKET@");
  var waiting = [];
  var closed = false;
  socket.onopen = function () {
    var queued = waiting;
    waiting = [];
    queued.forEach(function (text) { socket.send(text); });
  };
  socket.onmessage = function (e) {
    window.__TOLVANGER__.receive(e.data);
  };
  socket.onclose = function () {
    closed = true;
  };
  window.__TOLVANGER_POST__ = function (text) {
    if (closed) throw new Error("the connection to the backend is closed");
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else waiting.push(text);
  };
})();
)JS";

}  // namespace

std::string bridge_script() {
  std::string transport(kTransport);
  const std::string_view marker = "@SOCKET@";
  transport.replace(transport.find(marker), marker.size(), kSocketPath);
  // The transport first: the bridge posts as it starts.
  return fmt::format("{}\n{}", transport, resources::get("bridge.js"));
}

std::string inject_bridge(std::string_view html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kBridgePath);
  auto at = html.find("<script");
  if (at == std::string_view::npos) at = html.find("</head>");
  if (at == std::string_view::npos) at = html.find("<body");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + tag.size() + 1);
  out.append(html.substr(0, at)).append(tag).append("\n").append(html.substr(at));
  return out;
}

}  // namespace tv::webhost
