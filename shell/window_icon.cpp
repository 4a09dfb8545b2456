// The window's icon, drawn once by the compiler into constant storage: the brand mark (an almond-shaped
// outline with a stem down its middle and a hub dot on the stem) on a dark square, 32 by 32, opaque.
#include <array>
#include <cstdint>

#include "shell/shell_context.h"

namespace varno::shell {
namespace {

constexpr int kSide = 32;
constexpr int kSub = 4;             // samples per pixel along each axis
constexpr std::int64_t kUnit = 64;  // sub-pixel units per pixel
struct Rgb {
  int r, g, b;
};
constexpr Rgb kBackground{0x15, 0x12, 0x0D};
constexpr Rgb kOutline{0xB5, 0xB0, 0xA7};
constexpr Rgb kHub{0xE6, 0x92, 0x6A};

constexpr std::int64_t sq(std::int64_t v) {
  return v * v;
}

// Which colour one sample point takes (coordinates in units, origin at the centre).
constexpr Rgb sample(std::int64_t x, std::int64_t y) {
  // The almond: where two circles of radius 15 px, 9.5 px left and right of the centre, overlap.
  constexpr std::int64_t r = 15 * kUnit, d = 19 * kUnit / 2, line = 3 * kUnit / 2;
  const bool outer = sq(x - d) + sq(y) <= sq(r) && sq(x + d) + sq(y) <= sq(r);
  const bool inner = sq(x - d) + sq(y) <= sq(r - line) && sq(x + d) + sq(y) <= sq(r - line);
  if (sq(x) + sq(y) <= sq(3 * kUnit)) return kHub;
  if (outer && !inner) return kOutline;
  if (inner && x >= -line / 2 && x <= line / 2) return kOutline;  // the stem
  return kBackground;
}

constexpr std::array<unsigned char, kSide * kSide * 4> draw() {
  std::array<unsigned char, kSide * kSide * 4> px{};
  for (int row = 0; row < kSide; ++row) {
    for (int col = 0; col < kSide; ++col) {
      int r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const std::int64_t x = col * kUnit + (2 * sx + 1) * kUnit / (2 * kSub) - kSide * kUnit / 2;
          const std::int64_t y = row * kUnit + (2 * sy + 1) * kUnit / (2 * kSub) - kSide * kUnit / 2;
          const Rgb c = sample(x, y);
          r += c.r;
          g += c.g;
          b += c.b;
        }
      }
      const int at = (row * kSide + col) * 4;
      px[at] = static_cast<unsigned char>(r / (kSub * kSub));
      px[at + 1] = static_cast<unsigned char>(g / (kSub * kSub));
      px[at + 2] = static_cast<unsigned char>(b / (kSub * kSub));
      px[at + 3] = 0xff;
    }
  }
  return px;
}

constexpr auto kPixels = draw();

}  // namespace

WindowIcon window_icon() {
  return WindowIcon{kSide, kSide, kPixels};
}

}  // namespace varno::shell
