#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmo::framework {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// What is kept of a window between runs: its normal (unmaximized) size and position and whether
// it was maximized or full screen. Visibility and decorations are deliberately not kept.
struct WindowGeometry {
  int width = 0, height = 0;  // inner size in logical pixels
  std::optional<int> x, y;    // both or neither; Wayland tells no position
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;  // by window label

// Reads the saved states. Text that is not a JSON object gives none; an entry with a missing or
// implausible member is skipped, the others are kept.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// `saved` with its size raised to the window's minimum.
WindowGeometry clamp_to_minimum(WindowGeometry saved, int min_width, int min_height);

// The file's states; a missing or unreadable file gives none.
WindowStates load_window_states(const std::filesystem::path& file);
// Replaces the file atomically. Blocks on the disk.
Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace velmo::framework
