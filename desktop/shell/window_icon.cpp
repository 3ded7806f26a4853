/*
 * Paints the window icon into a row-major RGBA buffer, four bytes per pixel: an opaque rose square
 * with pale-rose corner dots over a zinc disc whose alpha comes from sampled coverage.
 */
#include "desktop/shell/window_icon.hpp"

#include <cmath>

namespace tv::shell {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kZinc{0x18, 0x18, 0x1b};
constexpr Rgb kRose{0xe1, 0x1d, 0x48};
constexpr Rgb kPaleRose{0xfe, 0xcd, 0xd3};

// Share of pixel (x, y) inside the disc of the whole icon, from 4 x 4 samples,
// so the rim is smooth instead of stair-stepped.
double disc_coverage(int x, int y) {
  constexpr int n = 4;
  // Centre and radius are both 8, so the disc touches all four edges of the 16-pixel icon.
  constexpr double c = kWindowIconSize / 2.0, r = kWindowIconSize / 2.0;
  int inside = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double px = x + (i + 0.5) / n, py = y + (j + 0.5) / n;
      if (std::hypot(px - c, py - c) <= r) ++inside;
    }
  return static_cast<double>(inside) / (n * n);
}

}  // namespace

std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon_rgba() {
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
  for (int y = 0; y < kWindowIconSize; ++y)
    for (int x = 0; x < kWindowIconSize; ++x) {
      const bool square = x >= 6 && x <= 9 && y >= 6 && y <= 9;
      const bool dot = (x == 5 || x == 10) && (y == 5 || y == 10);
      const Rgb c = square ? kRose : dot ? kPaleRose : kZinc;
      const double a = (square || dot) ? 1.0 : disc_coverage(x, y);
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kWindowIconSize + x) * 4)];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
      // Pixel (0, 0) has no sample inside the disc and gets alpha 0; pixel (3, 8) has all 16
      // inside and gets 255.
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  return px;
}

}  // namespace tv::shell
