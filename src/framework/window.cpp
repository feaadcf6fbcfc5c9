/*
 * Builds one GTK window around a WebKit view and turns the signals of both into calls on the
 * Application and on the view's hooks. create() constructs the object and build() does the
 * fallible work: page scripts and message channel first, then the widgets, the starting geometry,
 * the signals and last the page load. GTK and WebKit call the static trampolines with the Window
 * as user data; these run the matching member function inside guarded(), so no exception crosses C
 * frames. The signal handlers keep m_geometry current, and the Application reads the state to save
 * from there.
 */
#include "framework/window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/verify.hpp"
#include "framework/application.hpp"
#include "framework/channel_internal.hpp"

namespace velmo::framework {
namespace {

// A C callback must never let an exception out: report it and carry on.
template <class F, class T>
T guarded(const char* what, F&& body, T fallback) noexcept {
  // The enclosing function is noexcept, so an exception that got past this block would end the
  // process. The caller picks the fallback, which thereby decides what GTK or WebKit is told after
  // a failure.
  try {
    return body();
  } catch (...) {
    log_error("framework: the ", what, " handler threw");
    return fallback;
  }
}

// For handlers without a result: the body is wrapped to return a dummy 0, so both forms share one
// catch block.
template <class F>
void guarded(const char* what, F&& body) noexcept {
  guarded(
      what,
      [&] {
        body();
        return 0;
      },
      0);
}

using UserScriptPtr = GOwned<WebKitUserScript, webkit_user_script_unref>;

void add_page_script(WebKitUserContentManager* content, const PageScript& page_script) {
  // WebKit reads the allow list up to the null entry, so that terminator has to stay.
  const char* const allow[] = {page_script.allowed.c_str(), nullptr};
  const auto frames = page_script.frames == PageScript::Frames::All ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                                    : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  const UserScriptPtr script(webkit_user_script_new(page_script.source.c_str(), frames,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  // The manager takes its own reference, so the script outlives the pointer that is released here.
  webkit_user_content_manager_add_script(content, script.get());
}

// Colours two layers: the view, which shows this colour where the page paints none, and the GTK
// window around it. GdkRGBA wants 0 to 1, so a component of 51 becomes 0.2, while the CSS rule
// takes the number as it is.
void set_background(GtkWidget* window, WebKitWebView* view, const config::Rgb& colour) {
  const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &rgba);
  auto css = adopt(gtk_css_provider_new());
  // With components up to 255 the rule is at most 48 characters, well within the buffer; a longer
  // rule needs a new look at this size.
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: rgb(%u, %u, %u); }", unsigned(colour.r),
                unsigned(colour.g), unsigned(colour.b));
  gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GObjectPtr<WebKitSettings> view_settings() {
  auto settings = adopt(webkit_settings_new());
  // The software path costs a quarter less memory and loads as fast.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A developer switch: the pages' console on standard output.
  if (const char* console = std::getenv("VELMO_WEB_CONSOLE"); console != nullptr && std::string_view(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
  return settings;
}

}  // namespace

Window::Window(Application& app, std::string label, WebViewHooks hooks)
    : m_app(app), m_label(std::move(label)), m_hooks(std::move(hooks)) {}

Result<std::unique_ptr<Window>> Window::create(Application& app, const config::WindowConfig& config, WebViewHooks hooks,
                                               const WindowParts& parts) {
  VELMO_ASSERT_MAIN_THREAD();
  std::unique_ptr<Window> window(new Window(app, config.label, std::move(hooks)));
  // A failure here returns the error and destroys the half-built Window, so the destructor has to
  // cope with members that were never set.
  VELMO_TRY(window->build(config, parts));
  return window;
}

Result<void> Window::build(const config::WindowConfig& config, const WindowParts& parts) {
  m_content = adopt(webkit_user_content_manager_new());
  // Scripts run at document start, so they must be in the manager before build() starts the first
  // load at its end.
  for (const auto& script : parts.scripts) add_page_script(m_content.get(), script);
  const std::string channel(kChannelName);
  // The name registered here is also the detail of the message signal in connect_signals(); both
  // come from kChannelName and must stay equal, or calls from the page reach no handler.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), channel.c_str(),
                                                                              nullptr))
    return Error{"the command channel cannot be registered"};

  const auto settings = view_settings();
  m_view = adopt(
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                   "user-content-manager", m_content.get(), "settings", settings.get(), nullptr)));
  // GTK owns a toplevel itself until it is destroyed. The extra reference keeps the pointer valid
  // after that, when m_destroyed is already true.
  m_window = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto* gtk = GTK_WINDOW(m_window.get());
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(gtk), column);
  // Both a null pointer and an empty function mean no bar, and the factory may also answer null.
  // It runs when the window and the view exist but no signal is connected yet. Packing the bar
  // before the view puts it on top.
  if (parts.menu_bar != nullptr && *parts.menu_bar) {
    if (auto bar = (*parts.menu_bar)(*this)) gtk_box_pack_start(GTK_BOX(column), bar.get(), FALSE, FALSE, 0);
  }
  // The view expands and fills, so it takes all the height the menu bar leaves.
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(m_view.get()), TRUE, TRUE, 0);
  gtk_widget_show(column);
  gtk_window_set_title(gtk, config.title.c_str());
  set_background(m_window.get(), m_view.get(), config.background);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  m_position_known = GDK_IS_X11_DISPLAY(gtk_widget_get_display(m_window.get()));
  WindowGeometry geometry{config.width, config.height, std::nullopt, std::nullopt, false, false};
  // Saved state replaces the configured geometry as a whole, maximized and fullscreen flags
  // included. Where positions are not known, a saved one is dropped, which lets the configured
  // centring below apply.
  if (parts.saved) {
    geometry = clamp_to_minimum(*parts.saved, config.min_width, config.min_height);
    if (!m_position_known) geometry.x = geometry.y = std::nullopt;
  }
  // A size that is not positive in both directions is not passed on, and GTK picks the size
  // itself.
  if (geometry.width > 0 && geometry.height > 0) gtk_window_set_default_size(gtk, geometry.width, geometry.height);
  if (geometry.x && geometry.y) {
    gtk_window_move(gtk, *geometry.x, *geometry.y);
  } else if (config.center) {
    gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  }
  if (geometry.maximized) gtk_window_maximize(gtk);
  if (geometry.fullscreen) gtk_window_fullscreen(gtk);
  // Stored before the signals are connected, so the handlers start from the normal size. A window
  // saved as 900 by 600 and maximized starts maximized, on_configure() ignores the large size, and
  // 900 by 600 remains the size to restore.
  m_geometry = geometry;

  // Must come before the load: the first page also raises decide-policy and load-changed, and a
  // later connection could miss them.
  connect_signals();
  gtk_widget_show(GTK_WIDGET(m_view.get()));
  const bool has_scheme = config.url.find("://") != std::string::npos;
  const auto uri = has_scheme ? config.url : app_url(config.url);
  webkit_web_view_load_uri(m_view.get(), uri.c_str());
  // The view was shown above in any case, so a window configured as hidden still loads its page
  // and show() only has to reveal the toplevel.
  if (config.visible) gtk_widget_show(m_window.get());
  return {};
}

Window::~Window() {
  // Disconnecting comes first: gtk_widget_destroy() emits "destroy", and a trampoline still
  // connected would hand the Application a Window that is being destructed.
  for (auto& signal : m_signals) signal.disconnect();
  // m_window is null when build() failed before making it, and m_destroyed is true when GTK has
  // already destroyed the widget; neither case may destroy again.
  if (m_window && !m_destroyed) gtk_widget_destroy(m_window.get());
}

void Window::show() {
  VELMO_ASSERT_MAIN_THREAD();
  gtk_widget_show(m_window.get());
}

void Window::hide() {
  VELMO_ASSERT_MAIN_THREAD();
  gtk_widget_hide(m_window.get());
}

void Window::focus() {
  VELMO_ASSERT_MAIN_THREAD();
  gtk_window_present(GTK_WINDOW(m_window.get()));
  gtk_widget_grab_focus(GTK_WIDGET(m_view.get()));
}

void Window::unminimize() {
  VELMO_ASSERT_MAIN_THREAD();
  gtk_window_deiconify(GTK_WINDOW(m_window.get()));
}

void Window::set_title(std::string_view title) {
  VELMO_ASSERT_MAIN_THREAD();
  // The copy supplies the terminating zero, which a string_view need not have.
  gtk_window_set_title(GTK_WINDOW(m_window.get()), std::string(title).c_str());
}

bool Window::visible() const {
  return gtk_widget_get_visible(m_window.get());
}

std::string Window::uri() const {
  const char* uri = webkit_web_view_get_uri(m_view.get());
  return uri == nullptr ? std::string() : std::string(uri);
}

// Each connection passes this as user data, so the Window must stay at its address while they
// last; neither copying nor assignment is possible.
void Window::connect_signals() {
  auto* window = m_window.get();
  auto* view = m_view.get();
  m_signals[0] = SignalConnection(window, "delete-event", G_CALLBACK(delete_trampoline), this);
  m_signals[1] = SignalConnection(window, "destroy", G_CALLBACK(destroy_trampoline), this);
  m_signals[2] = SignalConnection(window, "hide", G_CALLBACK(hide_trampoline), this);
  m_signals[3] = SignalConnection(window, "configure-event", G_CALLBACK(configure_trampoline), this);
  m_signals[4] = SignalConnection(window, "window-state-event", G_CALLBACK(state_trampoline), this);
  m_signals[5] = SignalConnection(view, "load-changed", G_CALLBACK(load_trampoline), this);
  m_signals[6] = SignalConnection(view, "decide-policy", G_CALLBACK(policy_trampoline), this);
  const std::string message_signal = "script-message-with-reply-received::" + std::string(kChannelName);
  m_signals[7] = SignalConnection(m_content.get(), message_signal.c_str(), G_CALLBACK(message_trampoline), this);
}

void Window::on_page_load(PageLoadEvent::Kind kind) {
  m_app.page_loaded(*this, PageLoadEvent{kind, uri()});
}

// True lets the close go ahead; delete_trampoline() turns the answer round for GTK.
bool Window::on_close_request() {
  return m_app.close_requested(*this);
}

void Window::on_configure() {
  // Example: a window of 1000 by 700 is maximized to 1920 by 1080. While the flag is set, the
  // large size is not recorded, so 1000 by 700 is still there to save.
  if (m_geometry.maximized || m_geometry.fullscreen) return;  // keep the normal size to restore to
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(m_window.get()), &width, &height);
  if (width > 0 && height > 0) {
    m_geometry.width = width;
    m_geometry.height = height;
  }
  if (m_position_known) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(m_window.get()), &x, &y);
    m_geometry.x = x;
    m_geometry.y = y;
  }
}

// Takes the full new state, not the bits that changed, so a missing bit clears its flag when the
// window leaves that state.
void Window::on_state_change(unsigned new_state) {
  m_geometry.maximized = (new_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  m_geometry.fullscreen = (new_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool Window::decide_navigation(std::string_view uri) {
  return !m_hooks.navigation || m_hooks.navigation(uri);
}

void Window::open_new_window(std::string_view uri) {
  if (m_hooks.new_window) m_hooks.new_window(uri);
}

int Window::delete_trampoline(GtkWidget*, void*, void* self) noexcept {
  // TRUE keeps the window.
  return guarded(
      "close", [&] { return static_cast<Window*>(self)->on_close_request() ? FALSE : TRUE; }, int(FALSE));
}

void Window::destroy_trampoline(GtkWidget*, void* self) noexcept {
  // Set before the call because window_destroyed() may drop this Window, whose destructor must
  // then find the flag. For the same reason nothing may touch self afterwards.
  static_cast<Window*>(self)->m_destroyed = true;
  guarded("destroy", [&] { static_cast<Window*>(self)->m_app.window_destroyed(*static_cast<Window*>(self)); });
}

void Window::hide_trampoline(GtkWidget*, void* self) noexcept {
  // Saving works on a hidden window because geometry() answers from m_geometry and does not ask
  // the widget.
  guarded("hide", [&] { static_cast<Window*>(self)->m_app.save_window_state(*static_cast<Window*>(self)); });
}

int Window::configure_trampoline(GtkWidget*, void*, void* self) noexcept {
  guarded("configure", [&] { static_cast<Window*>(self)->on_configure(); });
  // FALSE passes the event on, so GTK's own handling of the new size still runs.
  return FALSE;
}

int Window::state_trampoline(GtkWidget*, void* event, void* self) noexcept {
  const auto state = static_cast<GdkEventWindowState*>(event)->new_window_state;
  guarded("window state", [&] { static_cast<Window*>(self)->on_state_change(state); });
  return FALSE;
}

void Window::load_trampoline(WebKitWebView*, int load_event, void* self) noexcept {
  guarded("page load", [&] {
    auto* window = static_cast<Window*>(self);
    // WebKit also reports redirects and commits through this signal; they match neither test and
    // are passed over.
    if (load_event == WEBKIT_LOAD_STARTED) window->on_page_load(PageLoadEvent::Kind::Started);
    if (load_event == WEBKIT_LOAD_FINISHED) window->on_page_load(PageLoadEvent::Kind::Finished);
  });
}

int Window::policy_trampoline(WebKitWebView*, void* decision_pointer, int type, void* self) noexcept {
  auto* decision = WEBKIT_POLICY_DECISION(decision_pointer);
  // Other decisions, such as those on responses, are left to WebKit's default by FALSE. The cast
  // below is valid just for the two types that get past this test.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The text belongs to the request, so a hook that needs the URI after it returns must copy it.
  const std::string_view uri = raw == nullptr ? "" : raw;
  auto* window = static_cast<Window*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    guarded("new window", [&] { window->open_new_window(uri); });
    // Ignored whether the hook is set, unset or throws, so the view opens no window itself. TRUE
    // tells WebKit that the decision has been made.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A filter that throws refuses: the failure must not open the view to any address.
  if (!guarded(
          "navigation", [&] { return window->decide_navigation(uri); }, false)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

int Window::message_trampoline(WebKitUserContentManager*, void* value_pointer, void* reply, void* self) noexcept {
  auto* value = JSC_VALUE(value_pointer);
  auto* script_reply = static_cast<WebKitScriptMessageReply*>(reply);
  // Anything but a string is answered at once, before a ChannelReply exists. TRUE says the message
  // was handled here.
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(script_reply, "the message must be a JSON text");
    return TRUE;
  }
  guarded("channel", [&] {
    auto* window = static_cast<Window*>(self);
    GCharPtr text(jsc_value_to_string(value));
    std::string body(text.get());
    text.reset();
    auto pending = std::make_unique<ChannelReply::Pending>();
    // The answer may come after this handler has returned, so the reply object and the script
    // context each get a reference of their own.
    pending->reply = webkit_script_message_reply_ref(script_reply);
    pending->context = retain(jsc_value_get_context(value));
    // Built before the size check so that the refusal, too, reaches the page through it. A body of
    // exactly kMaxChannelTextBytes is still accepted.
    ChannelReply answer(std::move(pending), window->m_app.main_thread());
    if (body.size() > kMaxChannelTextBytes) return answer.reject("the call is too large");
    window->m_app.handle_message(
        *window, ChannelMessage{window->m_label, window->uri(), std::move(body), ChannelCarrier::Text, {}, {}},
        std::move(answer));
  });
  return TRUE;
}

}  // namespace velmo::framework
