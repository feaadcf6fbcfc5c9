#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop_core/main_thread.hpp"

namespace velmo::framework {

// One entry of a tray menu, top to bottom.
struct TrayMenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;     // reported by the tray's menu event; empty for a separator
  std::string label;  // shown text; empty for a separator
};

// A picture for the corner of a window's icon: RGBA rows top to bottom, straight alpha.
struct BadgeOverlay {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes; empty for no overlay
  int width = 0, height = 0;
};

// What the subsystems may ask of the desktop. Every method may be called from any thread; work
// that needs the GTK main thread is carried out there. Deliberately free of GTK types, so that
// libraries below the framework can take it and their tests can hand in a recording fake.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event `name` with `payload` to the page of the web view labelled `label`. Fails when
  // there is no such web view, its page cannot receive events, or the main loop has ended; success
  // means the event was handed to the view, not that a listener heard it.
  virtual Result<void> emit(std::string_view label, std::string_view name, const Json& payload) = 0;
  // As emit(), for a record whose members must reach the page in the order they were added.
  virtual Result<void> emit_ordered(std::string_view label, std::string_view name, const OrderedJson& payload) = 0;

  // Brings the main window back: out of the minimized state, visible, focused. Failures are ignored.
  virtual void reveal_main_window() = 0;

  // Opens `url` with the user's default program for it. Blocks until the launch has been handed
  // to the desktop; the error text is the system's reason.
  virtual Result<void> open_url(std::string_view url) = 0;

  // The main thread as an executor: a task that must run there does
  // `co_await to_main_thread(app.main_thread())`; plain work goes through `run_on_main_thread` or
  // Asio. What happens once the main loop has ended is written on main_thread.hpp.
  virtual MainThreadExecutor main_thread() = 0;

  // Replaces the menu and the tooltip of the tray icon `tray_id`.
  virtual Result<void> set_tray_menu(std::string_view tray_id, std::vector<TrayMenuEntry> entries) = 0;
  virtual Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) = 0;

  // Shows `total` as the unread badge of the window `window_label`: the launcher's count, and
  // `overlay` on the corner of the window's icon. A total of 0 removes both. Succeeds doing nothing
  // when there is no such window; fails when the window's icon cannot be changed.
  virtual Result<void> set_badge(std::string_view window_label, std::uint64_t total, const BadgeOverlay& overlay) = 0;
};

}  // namespace velmo::framework
