#pragma once
// A raw-bytes call from the page: the bridge sends the bytes as the base64
// text of the call's "bytes" field (a WebKit message and a WebSocket text
// frame both carry text only), and each host turns it back into the payload.
#include <optional>
#include <string_view>

#include "desktop/shell/invocation.hpp"

namespace tv::shell {

// The text a host answers when a call's "bytes" field is not base64 text.
inline constexpr const char* kBadBytesPayload = "invalid message: the bytes payload must be base64 text";

// The bytes of standard base64 text (padded), or none when it is not that.
[[nodiscard]] std::optional<Bytes> decode_bridge_bytes(std::string_view base64);

}  // namespace tv::shell
