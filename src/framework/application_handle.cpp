#include "framework/application_handle.hpp"

#include "framework/application.hpp"

namespace velmo::framework {

void ApplicationHandle::set_main_window_reveal(std::function<void()> reveal) {
  std::lock_guard lock(m_mutex);
  m_reveal = std::move(reveal);
}

Result<void> ApplicationHandle::emit(std::string_view label, std::string_view name, const Json& payload) {
  return m_app.emit(label, name, payload);
}

void ApplicationHandle::reveal_main_window() {
  std::function<void()> reveal;
  {
    std::lock_guard lock(m_mutex);
    reveal = m_reveal;
  }
  if (reveal) return reveal();
  m_app.reveal_window("main");
}

Result<void> ApplicationHandle::open_url(std::string_view url) { return m_app.open_url(url); }

bool ApplicationHandle::post_to_main(std::function<void()> work) { return m_app.post(std::move(work)); }

// FIXME: the tray and the launcher badge are not built yet.
Result<void> ApplicationHandle::set_tray_menu(std::string_view, std::vector<TrayMenuEntry>) {
  return Error{"there is no tray"};
}
Result<void> ApplicationHandle::set_tray_tooltip(std::string_view, std::string_view) {
  return Error{"there is no tray"};
}
Result<void> ApplicationHandle::set_badge(std::string_view, std::uint64_t) {
  return Error{"the badge is not available"};
}

}  // namespace velmo::framework
