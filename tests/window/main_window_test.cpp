/*
 * Exercises the main window's rules as free functions: which addresses count as internal, when the
 * window is revealed, where an external link goes, whether closing hides it, and what a new page
 * load resets. Those functions get their collaborators as arguments, so the tests hand them fakes
 * and fresh state objects, then read back what was recorded. Only the fallback test needs a second
 * thread: the timer waits there, while the test's own thread acts as the main one and pumps the
 * queued reveal.
 */
#include "window/main_window.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "base/verify.hpp"
#include "desktop_core/shell_state.hpp"
#include "desktop_core/tray_state.hpp"
#include "links/pending_links.hpp"
#include "notifications/clicks.hpp"
#include "support/fake_app.hpp"
#include "support/main_loop.hpp"

namespace {

using velmo::window::is_internal_uri;

constexpr std::string_view kApp = "velmo";

TEST(IsInternalUri, AcceptsOnlyTheProgramsOwnSchemesOnLocalhost) {
  struct Case { const char* uri; bool allowed; };
  // The host must be exactly localhost, with or without a port. An isolation scheme needs at least
  // one hex digit after the dash, in either case, so an empty suffix and "0g" both fail.
  const Case cases[] = {
      {"velmo://localhost/index.html", true},
      {"velmo://localhost:8080/x", true},
      {"mailframe://localhost/7", true},
      {"isolation-0123abcd-0000-4000-8000-000000000000://localhost/index.html", true},
      {"isolation-ABCDEF://localhost/", true},
      {"isolation-://localhost/", false},
      {"isolation-0g://localhost/", false},
      {"velmo://other/index.html", false},
      {"velmo://a.localhost/index.html", false},
      {"mailframe:7", false},
      {"about:blank", true},
      {"about:blank#top", true},
      {"about:srcdoc", true},
      {"about:blank?x", true},
      {"about:config", false},
      // The "<scheme>.localhost" forms would reach real loopback servers here.
      {"http://mailframe.localhost/7", false},
      {"https://velmo.localhost/index.html", false},
      {"http://localhost/", false},
      {"http://localhost:3000/", false},
      {"https://my.velmo.example/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so the trace tells which row failed.
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_internal_uri(c.uri, kApp), c.allowed);
  }
}

// A main window that records what it was asked.
class FakeWindow : public velmo::window::MainWindowControl {
 public:
  bool exists() override { return present; }
  void unminimize() override { calls += "u"; }
  void show() override {
    calls += "s";
    shown_at = std::chrono::steady_clock::now();
    // Means something only once mark_main_thread() has run, as in the fallback test; the Reveal
    // test does not read it.
    shown_off_main = !velmo::on_main_thread();
  }
  void focus() override { calls += "f"; }
  bool present = true;
  // One letter per call, so a single comparison checks both order and count.
  std::string calls;
  std::chrono::steady_clock::time_point shown_at;
  bool shown_off_main = false;
};

TEST(Reveal, TheFirstRevealOfEitherKindEndsTheOnceOnlyOnes) {
  velmo::window::RevealRecord record;
  FakeWindow window;
  velmo::window::reveal_main_window_once(window, record);
  velmo::window::reveal_main_window_once(window, record);
  EXPECT_EQ(window.calls, "sf");
  // The plain reveal is not held back by a used record, and it also unminimizes: "sf" grows by
  // "usf" to "sfusf".
  velmo::window::reveal_main_window(window, record);
  EXPECT_EQ(window.calls, "sfusf");

  velmo::window::RevealRecord fresh;
  FakeWindow absent;
  // Even with no window to show, a plain reveal uses up the record, so the later once-only call
  // adds nothing to "sfusf".
  absent.present = false;
  velmo::window::reveal_main_window(absent, fresh);
  EXPECT_TRUE(fresh.revealed);
  velmo::window::reveal_main_window_once(window, fresh);
  EXPECT_EQ(window.calls, "sfusf");
}

TEST(RevealFallback, RevealsOnceOnTheMainThreadAfterItsDelayUnlessARevealOrTheLoopsEndCameFirst) {
  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  namespace fw = velmo::framework;
  velmo::mark_main_thread();  // the test's thread, whose GLib context is pumped by hand
  asio::io_context runtime;   // where the wait runs, as on the program's runtime
  // Keeps run() from returning while no timer is pending, before the first case and between cases.
  auto work = asio::make_work_guard(runtime);
  std::thread runtime_thread([&] { runtime.run(); });

  struct Case {
    const char* name;
    bool reveal_first;
    bool loop_ended_first;
    const char* calls;
  };
  const Case cases[] = {
      {"nothing came first", false, false, "sf"},
      {"a reveal came first", true, false, "usf"},
      {"the loop ended first", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::window::RevealRecord record;
    auto queue = std::make_shared<fw::MainThreadQueue>();
    FakeWindow window;
    asio::steady_timer timer(runtime);
    // Taken before the timer starts, so the measured time cannot come out shorter than the delay.
    const auto started = std::chrono::steady_clock::now();
    velmo::window::start_reveal_fallback(timer, 100ms, fw::MainThreadExecutor(queue), window, record);
    if (c.reveal_first) velmo::window::reveal_main_window(window, record);
    if (c.loop_ended_first) queue->close();
    // Taken before any pumping: the fallback must not have revealed anything from inside the call
    // that starts it.
    const std::string before = window.calls;
    (void)velmo::testing::pump_until([] { return false; }, 400ms);
    EXPECT_EQ(before, c.reveal_first ? "usf" : "");
    // The pump's condition stays false, so it lasts 400 ms, four times the delay; a second reveal
    // would turn "usf" into "usfsf".
    EXPECT_EQ(window.calls, c.calls);
    EXPECT_FALSE(window.shown_off_main);
    // In the other rows shown_at comes from the explicit reveal or was never set.
    if (!c.reveal_first && !c.loop_ended_first) {
      EXPECT_GE(window.shown_at - started, 100ms);
    }
  }
  // Must come before the join: while the guard holds, run() does not return and the join would
  // wait forever.
  work.reset();
  runtime_thread.join();
}

TEST(OpenExternalLink, WebLinksGoToTheBrowserAndMailLinksBecomeDeepLinks) {
  velmo::framework::StateRegistry states;
  auto pending = std::make_shared<velmo::links::PendingLinks>();
  states.manage(pending);
  velmo::testing::FakeApp app;

  velmo::window::open_external_link("https://help.example/a?b#c", app, states);
  velmo::window::open_external_link("MAILTO:someone@example.com", app, states);
  velmo::window::open_external_link("ftp://files.example/", app, states);
  velmo::window::open_external_link("velmo://localhost/index.html", app, states);
  // Neither the ftp link nor the program's own address reaches the browser or the pending links.
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://help.example/a?b#c"});
  EXPECT_EQ(app.reveals, 1);
  EXPECT_EQ(pending->links, std::vector<std::string>{"mailto:someone@example.com"});

  app.fail_open = true;
  testing::internal::CaptureStderr();
  velmo::window::open_external_link("http://x.example:81/", app, states);
  // The message keeps only scheme and host: port 81 and the path are left out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "could not open a http://x.example link in the browser: no handler for this address\n");
}

TEST(CloseRule, HidesOnlyWithATrayAndCloseToTrayOn) {
  struct Case { bool registered; bool tray; bool close_to_tray; bool hides; };
  const Case cases[] = {{false, false, true, false}, {true, true, true, true}, {true, false, true, false},
                        {true, true, false, false}};
  for (const auto& c : cases) {
    velmo::framework::StateRegistry states;
    auto settings = std::make_shared<velmo::shell::ShellState>();
    settings->close_to_tray = c.close_to_tray;
    states.manage(settings);
    // A registry without any TrayState must count as having no tray, which the first row checks
    // with close_to_tray on.
    if (c.registered) {
      auto tray = std::make_shared<velmo::shell::TrayState>();
      tray->tray_created = c.tray;
      states.manage(tray);
    }
    EXPECT_EQ(velmo::window::close_hides_main_window(states), c.hides);
  }
}

TEST(PageLoadStarted, ClearsBothReadyFlags) {
  velmo::framework::StateRegistry states;
  auto pending = std::make_shared<velmo::links::PendingLinks>();
  auto clicks = std::make_shared<velmo::notifications::Clicks>();
  // Both start as true, so the checks below can pass only if the call clears them.
  pending->ui_ready = clicks->ready = true;
  states.manage(pending);
  states.manage(clicks);
  velmo::window::main_page_load_started(states);
  EXPECT_FALSE(pending->ui_ready);
  EXPECT_FALSE(clicks->ready);
}

}  // namespace
