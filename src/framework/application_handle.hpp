#pragma once

#include <functional>
#include <mutex>

#include "framework/app_handle.hpp"

namespace velmo::framework {

class Application;

// The desktop as the subsystems see it, over the running application.
class ApplicationHandle final : public AppHandle {
 public:
  explicit ApplicationHandle(Application& app) : m_app(app) {}

  // What reveal_main_window does instead of revealing the window labelled "main", for a shell that
  // keeps reveal rules of its own. Set during set-up; `reveal` may be called from any thread.
  void set_main_window_reveal(std::function<void()> reveal);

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
  std::mutex m_mutex;  // guards m_reveal
  std::function<void()> m_reveal;
};

}  // namespace velmo::framework
