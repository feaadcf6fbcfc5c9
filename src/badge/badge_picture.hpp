#pragma once

// The unread badge's picture, which the desktop composites onto the window icon.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::badge {

// The badge's text: the digit for 1 to 9, "9+" above; empty for 0.
std::string badge_text(std::uint32_t total);

inline constexpr int kBadgeSize = 32;

// A red disc with `text` in white: 32 by 32 RGBA, straight alpha, rows top to bottom.
std::vector<std::uint8_t> draw_badge(std::string_view text);

}  // namespace velmo::badge
