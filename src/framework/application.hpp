#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/context.hpp"
#include "desktop_core/app_handle.hpp"
#include "desktop_core/main_thread.hpp"
#include "framework/channel.hpp"
#include "framework/scheme.hpp"
#include "framework/single_instance.hpp"
#include "framework/state_registry.hpp"
#include "framework/tray_icon.hpp"
#include "framework/window.hpp"
#include "framework/window_state_file.hpp"

namespace velmo::framework {

class ApplicationHandle;
class SchemeServer;

// The scheme the built-in interface is served under, at "velmo://localhost/<key>".
inline constexpr std::string_view kAppScheme = "velmo";
inline constexpr std::string_view kAppOrigin = "velmo://localhost";
// The URI of a page of the application scheme: "index.html" → "velmo://localhost/index.html".
std::string app_url(std::string_view page);

using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string working_folder)>;
using PageLoadHandler = std::function<void(Window&, const PageLoadEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// Collects what the application is made of; `build` turns it into the running application. Used
// once, on the thread that will run the main loop.
class AppBuilder {
 public:
  using SetupHook = std::function<Result<void>(Application&)>;

  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  // Components. The single-instance component must come first, before anything else is
  // registered: `build` hands a later start's arguments to the running instance and ends that
  // process with exit code 0 before it opens a display. `on_later_start` runs on the main thread.
  AppBuilder& single_instance(SecondInstanceHandler on_later_start);
  // Saves size, position, maximized and full-screen state of every window to ".window-state.json"
  // in the roaming folder when a window closes or hides and at exit, and restores them.
  AppBuilder& window_state();
  // Lets the application handle open URLs with the user's default programs.
  AppBuilder& opener();
  // What the handle's reveal_main_window does, for an application with reveal rules of its own;
  // without it the window labelled "main" is unminimized, shown and focused. `reveal` is called
  // from any thread, only once the application is built.
  AppBuilder& main_window_reveal(std::function<void()> reveal);

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> object) {
    m_anything_registered = true;
    m_states->manage(std::move(object));
    return *this;
  }

  // A private URI scheme; `name` must not be the application scheme. Handlers run on the main thread.
  AppBuilder& register_scheme(std::string name, SchemeHandler handler);
  AppBuilder& on_invoke(InvokeHandler handler);
  AppBuilder& on_page_load(PageLoadHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  // Runs once, on the main thread, when the loop is ready and before any window exists. An error
  // stops the program with "Failed to setup app: " and its text.
  AppBuilder& setup(SetupHook hook);

  // Fails when there is no display or the running instance cannot be reached.
  Result<std::unique_ptr<Application>> build(config::Context context);  // consumes the builder

 private:
  friend class Application;
  bool m_anything_registered = false;
  SecondInstanceHandler m_on_later_start;
  bool m_single_instance = false, m_window_state = false, m_opener = false;
  std::function<void()> m_main_window_reveal;
  std::shared_ptr<StateRegistry> m_states;
  std::vector<std::pair<std::string, SchemeHandler>> m_schemes;
  InvokeHandler m_invoke;
  std::vector<PageLoadHandler> m_page_load;
  std::vector<WindowEventHandler> m_window_event;
  SetupHook m_setup;
};

// The running application. Lives on the main thread; the methods marked "any thread" may be
// called from elsewhere.
class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Runs the main loop until `exit`, or until the last window has closed (code 0). Once.
  int run();
  // Ends the loop with `code`. Any thread.
  void exit(int code);
  // The main thread as an executor, for `co_await to_main_thread(...)`, `run_on_main_thread` and
  // Asio; the rule for a loop that has ended is on its declaration. Any thread.
  MainThreadExecutor main_thread() const { return MainThreadExecutor(m_queue); }
  // Hands `work` over to run on the main thread later, in order; false once the loop has ended.
  // Any thread.
  bool post(MainThreadWork work);

  const config::Context& context() const { return m_context; }
  StateRegistry& states() { return *m_states; }
  // Any thread.
  template <class T>
  T* state() const {
    return m_states->state<T>();
  }
  template <class T>
  void manage(std::shared_ptr<T> object) {
    m_states->manage(std::move(object));
  }
  AppHandle& handle();

  // A window with its web view from `config`, showing its page; a saved state of the window takes
  // over its size, position and maximized and full-screen state. Fails for a label in use.
  Result<Window*> create_window(const config::WindowConfig& config, WebViewHooks hooks = {});
  Window* window(std::string_view label);
  // Unminimizes, shows and focuses the window `label`, if there is one. Any thread.
  void reveal_window(std::string_view label);

  // The application menu: every window created from now on shows the bar `factory` makes for it.
  void set_menu_bar(MenuBarFactory factory);

  // Keeps `tray` under `id` until the application ends; the handle's tray calls reach it there.
  void add_tray(std::string id, std::unique_ptr<TrayIcon> tray);
  TrayIcon* tray(std::string_view id);

  // Hands the event to the page of the web view `label`: only to a page of the application
  // scheme, since events carry the user's data. Any thread.
  Result<void> emit(std::string_view label, std::string_view name, const Json& payload);
  Result<void> emit_ordered(std::string_view label, std::string_view name, const OrderedJson& payload);
  // Any thread; needs the opener component.
  Result<void> open_url(std::string_view url);

 private:
  friend class AppBuilder;
  friend class Window;
  Application(AppBuilder&& builder, config::Context context, std::shared_ptr<MainThreadQueue> queue,
              std::unique_ptr<InstanceListener> instance);
  Result<void> start();

  void run_setup();
  std::vector<PageScript> page_scripts() const;
  std::string label_of(const void* web_view) const;
  Result<void> emit_now(std::string_view label, const std::string& script);
  Result<void> emit_text(std::string_view label, std::string_view name, std::string payload_text);

  // Window callbacks.
  void page_loaded(Window& window, const PageLoadEvent& event);
  bool close_requested(Window& window);  // true: the close goes ahead
  void window_destroyed(Window& window);
  void save_window_state(const Window& window);
  void handle_message(Window& window, ChannelMessage message, ChannelReply reply);

  config::Context m_context;
  std::shared_ptr<StateRegistry> m_states;
  std::shared_ptr<MainThreadQueue> m_queue;
  std::unique_ptr<SchemeServer> m_schemes;  // WebKit calls it for every request of our schemes
  InvokeHandler m_invoke;
  std::vector<PageLoadHandler> m_page_load;
  std::vector<WindowEventHandler> m_window_event;
  AppBuilder::SetupHook m_setup;
  bool m_opener = false;
  std::unique_ptr<InstanceListener> m_instance;  // the running instance's socket, when the component is on
  WindowStateFile m_window_states;               // without a file when the component is off

  MenuBarFactory m_menu_bar;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> m_trays;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
  mutable std::mutex m_labels_mutex;  // guards m_labels, the labels other threads may address
  std::set<std::string, std::less<>> m_labels;

  std::atomic<int> m_exit_code{0};
  bool m_ran = false;
  bool m_exit_before_run = false;
  std::unique_ptr<ApplicationHandle> m_handle;
};

}  // namespace velmo::framework
