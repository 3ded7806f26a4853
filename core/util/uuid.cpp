#include "core/util/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tv {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source means the kernel is unusable; ids must never repeat.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace tv
