#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gobject_ptr.hpp"
#include "base/result.hpp"
#include "config/context.hpp"
#include "framework/window_state.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace velmo::framework {

class Application;

// Decides the navigations of one web view: every navigation it is about to make, the first page
// load and frame navigations included, and every request for a window of its own.
struct WebViewHooks {
  // The URI about to be loaded → true lets it go ahead. Unset: every navigation goes ahead.
  std::function<bool(std::string_view uri)> navigation;
  // The URI the page wants opened in a new window. The view never opens one itself, set or not.
  std::function<void(std::string_view uri)> new_window;
};

struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind;
  std::string uri;
};

// An event of one window, handed to the application's window-event handlers.
class WindowEvent {
 public:
  enum class Kind { CloseRequested };
  explicit WindowEvent(Kind kind) : m_kind(kind) {}
  Kind kind() const { return m_kind; }
  // For a close request: the window stays.
  void prevent_close() { m_close_prevented = true; }
  bool close_prevented() const { return m_close_prevented; }

 private:
  Kind m_kind;
  bool m_close_prevented = false;
};

class Window;

// Makes the menu bar shown above the web view of a window being created. Main thread.
using MenuBarFactory = std::function<GObjectPtr<GtkWidget>(Window&)>;

// A script run at document start in the pages that `allowed` ("velmo://localhost/*") matches.
struct PageScript {
  enum class Frames { Top, All };
  std::string source;
  Frames frames = Frames::Top;
  std::string allowed;
};

// What the application puts into every window it makes.
struct WindowParts {
  std::vector<PageScript> scripts;
  const MenuBarFactory* menu_bar = nullptr;  // may be null or empty: no menu bar
  std::optional<WindowGeometry> saved;       // the window's saved state, which takes over from the config's
};

// A native window holding one web view; both carry the same label. Lives on the main thread:
// every method must be called there. Owned by the Application, which drops it once it is closed.
class Window {
 public:
  // The window with its web view from `config`, loading its page, with `parts` in place. Reports
  // its events to `app`, which must keep it. Fails when the command channel cannot be registered.
  static Result<std::unique_ptr<Window>> create(Application& app, const config::WindowConfig& config,
                                                WebViewHooks hooks, const WindowParts& parts);

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const std::string& label() const { return m_label; }
  void show();
  void hide();
  // Brings the window to the front and gives it the keyboard focus.
  void focus();
  void unminimize();
  void set_title(std::string_view title);
  bool visible() const;
  // The web view's current URI, "" before the first load.
  std::string uri() const;
  // The saved-state view of the window now.
  WindowGeometry geometry() const { return m_geometry; }

  GtkWidget* gtk_window() const { return m_window.get(); }
  WebKitWebView* web_view() const { return m_view.get(); }

 private:
  Window(Application& app, std::string label, WebViewHooks hooks);
  Result<void> build(const config::WindowConfig& config, const WindowParts& parts);

  void connect_signals();
  void on_page_load(PageLoadEvent::Kind kind);
  bool on_close_request();
  void on_configure();
  void on_state_change(unsigned new_state);
  bool decide_navigation(std::string_view uri);
  void open_new_window(std::string_view uri);

  static int delete_trampoline(GtkWidget*, void* event, void* self) noexcept;
  static void destroy_trampoline(GtkWidget*, void* self) noexcept;
  static void hide_trampoline(GtkWidget*, void* self) noexcept;
  static int configure_trampoline(GtkWidget*, void* event, void* self) noexcept;
  static int state_trampoline(GtkWidget*, void* event, void* self) noexcept;
  static void load_trampoline(WebKitWebView*, int load_event, void* self) noexcept;
  static int policy_trampoline(WebKitWebView*, void* decision, int type, void* self) noexcept;
  static int message_trampoline(WebKitUserContentManager*, void* value, void* reply, void* self) noexcept;

  Application& m_app;
  std::string m_label;
  WebViewHooks m_hooks;
  WindowGeometry m_geometry;      // normal size and position, as last reported
  bool m_position_known = false;  // X11 tells positions, Wayland does not
  bool m_destroyed = false;       // GTK has destroyed the widget; only our references remain
  GObjectPtr<GtkWidget> m_window;
  GObjectPtr<WebKitUserContentManager> m_content;  // the view's own: messages name no sender
  GObjectPtr<WebKitWebView> m_view;
  SignalConnection m_signals[9];  // last: disconnected before the objects above are released
};

}  // namespace velmo::framework
