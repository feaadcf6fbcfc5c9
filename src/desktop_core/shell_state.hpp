#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::shell {

// The user's shell settings: whether closing the main window hides it in the tray.
struct ShellState {
  std::optional<std::filesystem::path> settings_path;  // "shell-settings.json"; never changes
  std::mutex mutex;                                    // guards close_to_tray
  bool close_to_tray = true;
};

// Whether "shell-settings.json" asks for close to tray: true unless the text is a record
// (an object, or an array whose first element is the flag) that says false.
bool read_close_to_tray(std::string_view text);

// The file's only written form: three lines, two-space indent, no final line break.
std::string settings_text(bool close_to_tray);

// What set-up reads: the flag from the file at `path`, true when it is absent or unreadable.
bool load_close_to_tray(const std::optional<std::filesystem::path>& path);

}  // namespace velmo::shell
