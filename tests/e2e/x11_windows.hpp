#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::testing {

// The titles of the top-level windows the display shows now.
std::vector<std::string> mapped_window_titles();

struct WindowBox {
  int x, y, width, height;
};
// Where the shown window titled `title` is, or nothing.
std::optional<WindowBox> window_box(std::string_view title);

// One picture of a window's icon: RGBA with straight alpha, rows top to bottom.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const WindowIcon&) const = default;
};
// The largest picture in the _NET_WM_ICON property of the shown window titled `title`, as the
// desktop's taskbars read it; nothing when there is no such window or it names no icon.
std::optional<WindowIcon> window_icon(std::string_view title);

// Types Ctrl+`key` into the shown window titled `title`.
bool press_ctrl(std::string_view title, const char* key);

// Gives the keyboard focus to the shown window titled `title` and types Ctrl+Shift+`key` into it
// (an X key name such as "n"). False when there is no such window.
bool press_ctrl_shift(std::string_view title, const char* key);

}  // namespace velmo::testing
