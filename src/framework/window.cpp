#include "framework/window.hpp"
#include "base/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>


#include "base/verify.hpp"
#include "framework/application.hpp"
#include "framework/channel_internal.hpp"

namespace velmo::framework {
namespace {

// A C callback must never let an exception out: report it and carry on.
template <class F, class T>
T guarded(const char* what, F&& body, T fallback) noexcept {
  try {
    return body();
  } catch (...) {
    log_error("framework: the ", what, " handler threw");
    return fallback;
  }
}

template <class F>
void guarded(const char* what, F&& body) noexcept {
  guarded(what, [&] { body(); return 0; }, 0);
}

}  // namespace

Window::Window(Application& app, std::string label, WebViewHooks hooks)
    : m_app(app), m_label(std::move(label)), m_hooks(std::move(hooks)) {}

Window::~Window() {
  for (auto& signal : m_signals) signal.disconnect();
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
  gtk_window_set_title(GTK_WINDOW(m_window.get()), std::string(title).c_str());
}

bool Window::visible() const { return gtk_widget_get_visible(m_window.get()); }

std::string Window::uri() const {
  const char* uri = webkit_web_view_get_uri(m_view.get());
  return uri == nullptr ? std::string() : std::string(uri);
}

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

void Window::on_page_load(PageLoadEvent::Kind kind) { m_app.page_loaded(*this, PageLoadEvent{kind, uri()}); }

bool Window::on_close_request() { return m_app.close_requested(*this); }

void Window::on_configure() {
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

void Window::on_state_change(unsigned new_state) {
  m_geometry.maximized = (new_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  m_geometry.fullscreen = (new_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool Window::decide_navigation(std::string_view uri) { return !m_hooks.navigation || m_hooks.navigation(uri); }

void Window::open_new_window(std::string_view uri) {
  if (m_hooks.new_window) m_hooks.new_window(uri);
}

int Window::delete_trampoline(GtkWidget*, void*, void* self) noexcept {
  // TRUE keeps the window.
  return guarded("close", [&] { return static_cast<Window*>(self)->on_close_request() ? FALSE : TRUE; }, int(FALSE));
}

void Window::destroy_trampoline(GtkWidget*, void* self) noexcept {
  static_cast<Window*>(self)->m_destroyed = true;
  guarded("destroy", [&] { static_cast<Window*>(self)->m_app.window_destroyed(*static_cast<Window*>(self)); });
}

void Window::hide_trampoline(GtkWidget*, void* self) noexcept {
  guarded("hide", [&] { static_cast<Window*>(self)->m_app.save_window_state(*static_cast<Window*>(self)); });
}

int Window::configure_trampoline(GtkWidget*, void*, void* self) noexcept {
  guarded("configure", [&] { static_cast<Window*>(self)->on_configure(); });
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
    if (load_event == WEBKIT_LOAD_STARTED) window->on_page_load(PageLoadEvent::Kind::Started);
    if (load_event == WEBKIT_LOAD_FINISHED) window->on_page_load(PageLoadEvent::Kind::Finished);
  });
}

int Window::policy_trampoline(WebKitWebView*, void* decision_pointer, int type, void* self) noexcept {
  auto* decision = WEBKIT_POLICY_DECISION(decision_pointer);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = raw == nullptr ? "" : raw;
  auto* window = static_cast<Window*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    guarded("new window", [&] { window->open_new_window(uri); });
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A filter that throws refuses: the failure must not open the view to any address.
  if (!guarded("navigation", [&] { return window->decide_navigation(uri); }, false)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

int Window::message_trampoline(WebKitUserContentManager*, void* value_pointer, void* reply, void* self) noexcept {
  auto* value = JSC_VALUE(value_pointer);
  auto* script_reply = static_cast<WebKitScriptMessageReply*>(reply);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(script_reply, "the message must be a JSON text");
    return TRUE;
  }
  guarded("channel", [&] {
    auto* window = static_cast<Window*>(self);
    GCharPtr text(jsc_value_to_string(value));
    auto pending = std::make_unique<ChannelReply::Pending>();
    pending->reply = webkit_script_message_reply_ref(script_reply);
    pending->context = retain(jsc_value_get_context(value));
    ChannelReply answer(std::move(pending), window->m_app.m_queue);
    window->m_app.handle_message(*window, ChannelMessage{window->m_label, window->uri(), text.get()}, std::move(answer));
  });
  return TRUE;
}

}  // namespace velmo::framework
