#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop_core/app_handle.hpp"

namespace velmo::framework {

// A tray icon the application keeps, as the application handle changes it. Main thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the whole menu; the entries are shown as given, top to bottom.
  virtual Result<void> set_menu(std::vector<TrayMenuEntry> entries) = 0;
  virtual Result<void> set_tooltip(std::string_view tooltip) = 0;
};

}  // namespace velmo::framework
