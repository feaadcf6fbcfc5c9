/*
 * Turns a count into at most two characters and paints them over an antialiased disc in a pixel
 * buffer. The glyph table covers just the characters the count's text can hold. The disc is drawn
 * first, and the glyphs then overwrite its pixels.
 */
#include "badge/badge_picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmo::badge {
namespace {

// 5 by 7 glyphs, one byte a row from the top, bit 0x80 the leftmost column.
using Glyph = std::array<std::uint8_t, 7>;

// An unknown character gives an empty glyph, which still takes up its width when drawn.
Glyph glyph(char c) {
  switch (c) {
    case '+':
      return {0x00, 0x20, 0x20, 0xF8, 0x20, 0x20, 0x00};
    case '0':
      return {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70};
    case '1':
      return {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70};
    case '2':
      return {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8};
    case '3':
      return {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70};
    case '4':
      return {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10};
    case '5':
      return {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70};
    case '6':
      return {0x30, 0x40, 0x80, 0xF0, 0x88, 0x88, 0x70};
    case '7':
      return {0xF8, 0x08, 0x10, 0x20, 0x40, 0x40, 0x40};
    case '8':
      return {0x70, 0x88, 0x88, 0x70, 0x88, 0x88, 0x70};
    case '9':
      return {0x70, 0x88, 0x88, 0x78, 0x08, 0x10, 0x60};
    default:
      return {};
  }
}

}  // namespace

std::string badge_text(std::uint32_t total) {
  if (total == 0) return {};
  return total <= 9 ? std::to_string(total) : "9+";
}

std::vector<std::uint8_t> draw_badge(std::string_view text) {
  std::vector<std::uint8_t> pixels(kBadgeSize * kBadgeSize * 4, 0);
  // Does no bounds check; callers keep x and y within the picture.
  auto at = [&](int x, int y) { return pixels.data() + (y * kBadgeSize + x) * 4; };
  for (int y = 0; y < kBadgeSize; ++y) {
    for (int x = 0; x < kBadgeSize; ++x) {
      // The centre of pixels 0 to 31 lies at 15.5.
      const float dx = static_cast<float>(x) - 15.5f, dy = static_cast<float>(y) - 15.5f;
      // Full up to 15 pixels from the centre, fading to nothing at 16. Pixel (0, 15) is about
      // 15.51 away, so its coverage is 0.49 and its alpha 125.
      const float coverage = std::clamp(16.0f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
      if (coverage <= 0.0f) continue;
      auto* p = at(x, y);
      p[0] = 0xB4, p[1] = 0x23, p[2] = 0x18;
      p[3] = static_cast<std::uint8_t>(std::clamp(coverage * 255.0f, 0.0f, 255.0f));
    }
  }
  const int n = static_cast<int>(text.size());
  if (n == 0) return pixels;
  const int scale = n == 1 ? 3 : 2;
  const int advance = 5 * scale + 2;
  const int top = (kBadgeSize - 7 * scale) / 2;
  // 34 is the width plus the 2-pixel gap after the last glyph, which should not count in the
  // centring. One character advances 17 and starts at 8; two advance 12 each and start at 5.
  int left = (34 - advance * n) / 2;
  for (char c : text) {
    const Glyph rows = glyph(c);
    for (int row = 0; row < 7; ++row) {
      for (int column = 0; column < 5; ++column) {
        if ((rows[row] & (0x80 >> column)) == 0) continue;
        for (int by = 0; by < scale; ++by) {
          for (int bx = 0; bx < scale; ++bx) {
            const int x = left + column * scale + bx, y = top + row * scale + by;
            // Three characters would already start at -1, so pixels outside the picture are
            // skipped.
            if (x < 0 || x >= kBadgeSize || y < 0 || y >= kBadgeSize) continue;
            // Sets alpha as well, making the text opaque.
            std::fill_n(at(x, y), 4, 0xFF);
          }
        }
      }
    }
    left += advance;
  }
  return pixels;
}

}  // namespace velmo::badge
