#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <string_view>

#include "desktop_core/app_handle.hpp"
#include "desktop_core/main_thread.hpp"
#include "framework/state_registry.hpp"
#include "url/url.hpp"

namespace velmo::window {

// What the reveal rules need of the main window; the shell adapts the framework's window to it.
class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  // False when there is no window "main" (not yet built, or gone); the requests below then do nothing.
  virtual bool exists() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
};

// What the reveal rules remember of the main window; its owner hands it to each of them.
struct RevealRecord {
  std::atomic<bool> revealed{false};  // set by the first reveal of either kind and never cleared
};

// Out of the minimized state, visible, focused. Main thread.
void reveal_main_window(MainWindowControl& window, RevealRecord& record);
// The first reveal only: visible and focused. Main thread.
void reveal_main_window_once(MainWindowControl& window, RevealRecord& record);

// The reveal fallback: the once-only reveal `delay` from now, on the main thread. The wait runs on
// `timer`'s executor and ends on `main`; once the main loop has ended, nothing runs. `timer`,
// `window` and `record` must live until the wait has ended.
void start_reveal_fallback(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration delay,
                           const framework::MainThreadExecutor& main, MainWindowControl& window, RevealRecord& record);

// A scheme the program serves itself: the application scheme, "mailframe", "isolation-<hex/->".
bool is_internal_scheme(std::string_view name, std::string_view app_scheme);

// Whether the main web view may load `url`: internal schemes on the host "localhost", and
// "about:blank" / "about:srcdoc". The "<scheme>.localhost" forms over http(s) are refused: here they
// would reach real servers on the loopback interface, not the program.
bool is_internal_url(const url::Url& url, std::string_view app_scheme);
bool is_internal_uri(std::string_view uri, std::string_view app_scheme);

// The page asked for a new window: web links go to the browser, mail links become deep links;
// the web view never opens a window of its own.
void open_external_link(std::string_view uri, framework::AppHandle& app, framework::StateRegistry& states);

// Whether a close request of the main window is turned into hiding it: only with a tray icon and
// close-to-tray on.
bool close_hides_main_window(framework::StateRegistry& states);

// A page load of the main web view started: deep links and notification clicks queue until the
// new page takes them.
void main_page_load_started(framework::StateRegistry& states);

}  // namespace velmo::window
