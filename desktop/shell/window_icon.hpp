#pragma once
// The window icon: 16 x 16 pixels of RGBA, rows top to bottom. At this size
// the application icon's rose circle is a rose square and its two crossing
// bars are four pale-rose dots at the square's corners, on the zinc disc.
#include <array>
#include <cstdint>

namespace tv::shell {

inline constexpr int kWindowIconSize = 16;

[[nodiscard]] std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon_rgba();

}  // namespace tv::shell
