#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/window_state.hpp"

namespace velmo::framework {

// The window states of the running application and the file that keeps them between runs. Without
// a file (the component is off, or there is no roaming folder) nothing is restored or saved. Main
// thread.
class WindowStateFile {
 public:
  WindowStateFile() = default;
  // Reads the states `file` holds now.
  explicit WindowStateFile(std::filesystem::path file);

  // The state saved for the window `label`, if any.
  std::optional<WindowGeometry> saved(std::string_view label) const;
  // Takes `geometry` as the state of `label`; `save` writes it.
  void record(const std::string& label, const WindowGeometry& geometry);
  // Rewrites the file with every state recorded. Blocks on the disk; a failure is written to
  // standard error, since the window's close or hide goes ahead anyway.
  void save() const;

 private:
  std::optional<std::filesystem::path> m_file;
  WindowStates m_states;
};

}  // namespace velmo::framework
