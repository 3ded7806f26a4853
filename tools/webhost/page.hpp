#pragma once
// What the page gets from the loopback host besides the interface's files:
// the bridge with a WebSocket transport under it.
#include <string>
#include <string_view>

namespace tv::webhost {

// Where the page finds its bridge script and the WebSocket.
inline constexpr std::string_view kBridgePath = "/__tolvanger/bridge.js";
inline constexpr std::string_view kSocketPath = "/__tolvanger/ipc";

// The transport that carries the page's messages over the WebSocket
// (messages sent before the socket is open wait for it), then the page's
// bridge.
[[nodiscard]] std::string bridge_script();

// `html` with a classic <script src> for the bridge placed before its first
// script, so the bridge exists before any page script runs.
[[nodiscard]] std::string inject_bridge(std::string_view html);

}  // namespace tv::webhost
