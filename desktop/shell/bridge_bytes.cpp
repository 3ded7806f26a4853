#include "desktop/shell/bridge_bytes.hpp"

#include <sodium.h>

namespace tv::shell {

std::optional<Bytes> decode_bridge_bytes(std::string_view base64) {
  Bytes out(base64.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), base64.data(), base64.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace tv::shell
