#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), the form
// in which generated files travel to the interface.
#include <string>
#include <string_view>

namespace tv::base64 {

[[nodiscard]] std::string encode(std::string_view bytes);

}  // namespace tv::base64
