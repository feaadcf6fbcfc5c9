#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_core/app_handle.hpp"

namespace velmo::testing {

// Records what a subsystem asks of the desktop.
class FakeApp : public framework::AppHandle {
 public:
  struct Event {
    std::string label, name;
    Json payload;
    std::string text;  // the payload as the page receives it, members in the order emitted
  };

  Result<void> emit(std::string_view label, std::string_view name, const Json& payload) override {
    const std::lock_guard hold(mutex);
    if (fail_emit) return Error{"no such web view"};
    events.push_back({std::string(label), std::string(name), payload, to_compact_json(payload)});
    return {};
  }
  Result<void> emit_ordered(std::string_view label, std::string_view name, const OrderedJson& payload) override {
    const std::lock_guard hold(mutex);
    if (fail_emit) return Error{"no such web view"};
    events.push_back({std::string(label), std::string(name), Json(payload), to_compact_json(payload)});
    return {};
  }
  void reveal_main_window() override {
    const std::lock_guard hold(mutex);
    ++reveals;
  }
  Result<void> open_url(std::string_view url) override {
    const std::lock_guard hold(mutex);
    opened.emplace_back(url);
    if (fail_open) return Error{"no handler for this address"};
    return {};
  }
  // A queue over the default GLib main context: a test that hands work to the main thread marks
  // its own thread as the main one and pumps the context (support/main_loop.hpp).
  framework::MainThreadExecutor main_thread() override { return framework::MainThreadExecutor(main_queue); }
  Result<void> set_tray_menu(std::string_view, std::vector<framework::TrayMenuEntry> entries) override {
    const std::lock_guard hold(mutex);
    tray_menu = std::move(entries);
    return {};
  }
  Result<void> set_tray_tooltip(std::string_view, std::string_view tooltip) override {
    const std::lock_guard hold(mutex);
    tray_tooltip = tooltip;
    return {};
  }
  Result<void> set_badge(std::string_view, std::uint64_t total, const framework::BadgeOverlay& overlay) override {
    const std::lock_guard hold(mutex);
    ++badge_calls;
    if (fail_badge) return Error{"the icon cannot be changed"};
    badge = total;
    badge_overlay = overlay;
    return {};
  }

  std::shared_ptr<framework::MainThreadQueue> main_queue = std::make_shared<framework::MainThreadQueue>();
  std::mutex mutex;
  bool fail_emit = false;
  bool fail_open = false;
  std::vector<Event> events;
  int reveals = 0;
  std::vector<std::string> opened;
  std::vector<framework::TrayMenuEntry> tray_menu;
  std::string tray_tooltip;
  bool fail_badge = false;
  int badge_calls = 0;
  std::uint64_t badge = 0;
  framework::BadgeOverlay badge_overlay;
};

}  // namespace velmo::testing
