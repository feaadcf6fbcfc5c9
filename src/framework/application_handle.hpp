#pragma once

#include <functional>

#include "desktop_core/app_handle.hpp"

namespace velmo::framework {

class Application;

// The desktop as the subsystems see it, over the running application.
class ApplicationHandle final : public AppHandle {
 public:
  // `reveal` (the builder's main_window_reveal) is what reveal_main_window runs, on whichever
  // thread calls it; empty: the window labelled "main" is revealed, on the main thread.
  ApplicationHandle(Application& app, std::function<void()> reveal) : m_app(app), m_reveal(std::move(reveal)) {}

  Result<void> emit(std::string_view label, std::string_view name, const Json& payload) override;
  Result<void> emit_ordered(std::string_view label, std::string_view name, const OrderedJson& payload) override;
  void reveal_main_window() override;
  Result<void> open_url(std::string_view url) override;
  MainThreadExecutor main_thread() override;
  Result<void> set_tray_menu(std::string_view tray_id, std::vector<TrayMenuEntry> entries) override;
  Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) override;
  Result<void> set_badge(std::string_view window_label, std::uint64_t total, const BadgeOverlay& overlay) override;

 private:
  Application& m_app;
  const std::function<void()> m_reveal;
};

}  // namespace velmo::framework
