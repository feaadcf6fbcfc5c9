/*
 * Passes what the subsystems ask of the desktop on to the Application it refers to, which must
 * outlive it. Events, URLs and the executor are forwarded as they come. Tray and badge changes are
 * first packed into closures that own copies of their view arguments, then given to
 * run_on_main_thread, because the trays and windows they look up belong to that thread.
 */
#include "framework/application_handle.hpp"

#include <gio/gio.h>
#include "base/log.hpp"

#include "base/gobject_ptr.hpp"
#include "config/main_label.hpp"
#include "framework/application.hpp"
#include "framework/window_badge.hpp"

namespace velmo::framework {

Result<void> ApplicationHandle::emit(std::string_view label, std::string_view name, const Json& payload) {
  return m_app.emit(label, name, payload);
}

Result<void> ApplicationHandle::emit_ordered(std::string_view label, std::string_view name,
                                             const OrderedJson& payload) {
  return m_app.emit_ordered(label, name, payload);
}

void ApplicationHandle::reveal_main_window() {
  if (m_reveal) return m_reveal();
  m_app.reveal_window(config::kMainLabel);
}

Result<void> ApplicationHandle::open_url(std::string_view url) {
  return m_app.open_url(url);
}

MainThreadExecutor ApplicationHandle::main_thread() {
  return m_app.main_thread();
}

namespace {

// On the main thread the change is made at once and its result returned; from elsewhere it is made
// there later and a failure can only be written to standard error.
Result<void> change_tray(Application& app, std::string_view tray_id, std::function<Result<void>(TrayIcon&)> change) {
  // The id is copied because the closure may run after the caller's string is gone.
  auto apply = [&app, id = std::string(tray_id), change = std::move(change)]() -> Result<void> {
    // Looked up when the change runs, not when it is asked for, so a tray added in between is
    // still found.
    auto* tray = app.tray(id);
    if (tray == nullptr) return Error{"there is no tray"};
    return change(*tray);
  };
  return run_on_main_thread(app.main_thread(), std::move(apply), [](const Result<void>& done) {
    if (!done.ok()) log_error("could not update the tray menu: ", done.error().message);
  });
}

}  // namespace

Result<void> ApplicationHandle::set_tray_menu(std::string_view tray_id, std::vector<TrayMenuEntry> entries) {
  // Mutable so that the entries can be moved out, which suits a closure that runs once.
  return change_tray(m_app, tray_id, [entries = std::move(entries)](TrayIcon& tray) mutable {
    return tray.set_menu(std::move(entries));
  });
}

Result<void> ApplicationHandle::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) {
  return change_tray(m_app, tray_id,
                     [tooltip = std::string(tooltip)](TrayIcon& tray) { return tray.set_tooltip(tooltip); });
}

Result<void> ApplicationHandle::set_badge(std::string_view window_label, std::uint64_t total,
                                          const BadgeOverlay& overlay) {
  auto apply = [&app = m_app, label = std::string(window_label), total, overlay]() -> Result<void> {
    auto* window = app.window(label);
    // A missing window counts as success, unlike a missing tray, and the launcher count is then
    // not sent either.
    if (window == nullptr) return {};
    // A failure here returns at once, before the launcher count is sent.
    VELMO_TRY(show_window_badge(window->gtk_window(), app.context().icon, overlay));
    // A desktop without a launcher that listens loses nothing it could show.
    GError* raw = nullptr;
    const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    // Takes ownership of the error, if there was one, so that it is freed; the badge still reports
    // success.
    const GErrorPtr ignored(raw);
    (void)send_launcher_count(bus.get(), app.context().app_id, total);
    return {};
  };
  return run_on_main_thread(m_app.main_thread(), std::move(apply), [](const Result<void>& done) {
    if (!done.ok()) log_error("could not set the overlay icon: ", done.error().message);
  });
}

}  // namespace velmo::framework
