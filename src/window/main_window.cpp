/*
 * Brings the main window to the front, decides which addresses the program serves itself and where
 * other links go, and answers close requests and page loads. Both kinds of reveal share one
 * RevealRecord: either sets its flag, and the once-only form, which the fallback timer runs, does
 * nothing once it is set. Trays, settings and queues are looked up in the state registry at each
 * call, and an absent one is passed over.
 */
#include "window/main_window.hpp"
#include "base/log.hpp"

#include <boost/asio/bind_executor.hpp>

#include <string>

#include "base/page_queue.hpp"
#include "config/main_label.hpp"
#include "desktop_core/shell_state.hpp"
#include "desktop_core/tray_state.hpp"
#include "links/pending_links.hpp"
#include "notifications/clicks.hpp"

namespace velmo::window {

void reveal_main_window(MainWindowControl& window, RevealRecord& record) {
  // Set before the window is looked for, so a request made while there is none still uses up the
  // once-only reveal.
  record.revealed.exchange(true);
  if (!window.exists()) return;
  window.unminimize();
  window.show();
  window.focus();
}

void reveal_main_window_once(MainWindowControl& window, RevealRecord& record) {
  // The exchange tests and sets in one step, so of several once-only calls a single one gets past
  // this line.
  if (record.revealed.exchange(true)) return;
  if (!window.exists()) return;
  window.show();
  window.focus();
}

void start_reveal_fallback(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration delay,
                           const framework::MainThreadExecutor& main, MainWindowControl& window, RevealRecord& record) {
  timer.expires_after(delay);
  timer.async_wait(boost::asio::bind_executor(main, [&window, &record](const boost::system::error_code& ec) {
    // An error here means the wait was cancelled, for example because the timer was armed again;
    // the window then stays as it is.
    if (!ec) reveal_main_window_once(window, record);
  }));
}

bool is_internal_scheme(std::string_view name, std::string_view app_scheme) {
  if (name == app_scheme || name == "mailframe") return true;
  constexpr std::string_view kIsolation = "isolation-";
  // The `<=` also refuses a bare "isolation-": at least one character must follow.
  // "isolation-3f-A0" passes, "isolation-3g" fails at the g.
  if (name.size() <= kIsolation.size() || name.substr(0, kIsolation.size()) != kIsolation) return false;
  for (char c : name.substr(kIsolation.size())) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_internal_url(const url::Url& url, std::string_view app_scheme) {
  const auto scheme = url.scheme();
  if (scheme == "http" || scheme == "https") return false;
  if (scheme == "about") return url.pathname() == "blank" || url.pathname() == "srcdoc";
  return url.has_host() && url.hostname() == "localhost" && is_internal_scheme(scheme, app_scheme);
}

bool is_internal_uri(std::string_view uri, std::string_view app_scheme) {
  auto parsed = url::parse(uri);
  return parsed.ok() && is_internal_url(parsed.value(), app_scheme);
}

void open_external_link(std::string_view uri, framework::AppHandle& app, framework::StateRegistry& states) {
  auto parsed = url::parse(uri);
  if (!parsed.ok()) return;
  const auto& url = parsed.value();
  const auto scheme = url.scheme();
  if (scheme == "http" || scheme == "https") {
    auto opened = app.open_url(url.href());
    if (!opened.ok())
      log_error("could not open a ", scheme, "://", url.hostname(), " link in the browser: ", opened.error().message);
  } else if (scheme == "mailto" || scheme == "velmomail") {
    app.reveal_main_window();
    // The window is revealed even when no link queue is registered; only the delivery is left out
    // then.
    if (auto* pending = states.state<links::PendingLinks>()) {
      links::deliver_links(*pending, {std::string(url.href())},
                           [&](const Json& payload) { return app.emit(config::kMainLabel, "links://open", payload); });
    }
  }
}

bool close_hides_main_window(framework::StateRegistry& states) {
  const auto* tray = states.state<shell::TrayState>();
  if (tray == nullptr) return false;
  auto* settings = states.state<shell::ShellState>();
  if (settings == nullptr) return false;
  // Copied out under the lock, so the mutex is held for the read alone.
  bool close_to_tray;
  {
    const std::lock_guard hold(settings->mutex);
    close_to_tray = settings->close_to_tray;
  }
  return tray->tray_created && close_to_tray;
}

void main_page_load_started(framework::StateRegistry& states) {
  if (auto* pending = states.state<links::PendingLinks>()) page_not_ready(pending->mutex, pending->ui_ready);
  if (auto* clicks = states.state<notifications::Clicks>()) page_not_ready(clicks->mutex, clicks->ready);
}

}  // namespace velmo::window
