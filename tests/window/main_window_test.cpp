/*
 * Tests the rules around the main window without a real one: which addresses may load inside it,
 * when it is revealed, where external links go, and whether closing hides it. Fakes record the
 * calls made to the window and the application, while a StateRegistry filled by each test supplies
 * the shared state that the functions look up. The reveal functions also share a global flag,
 * which the test has to reset itself.
 */
#include "window/main_window.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "links/pending_links.hpp"
#include "notifications/clicks.hpp"
#include "shell/shell_state.hpp"
#include "shell/tray_state.hpp"
#include "support/fake_app.hpp"

namespace {

using velmo::window::is_internal_uri;

constexpr std::string_view kApp = "velmo";

// The host must be exactly "localhost", though a port is allowed. The isolation scheme needs a
// non-empty suffix of hex digits and hyphens in either case, so "0g" fails. Of the about: pages
// only blank and srcdoc pass, with or without a query or fragment.
TEST(IsInternalUri, AcceptsOnlyTheProgramsOwnSchemesOnLocalhost) {
  struct Case { const char* uri; bool allowed; };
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
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_internal_uri(c.uri, kApp), c.allowed);
  }
}

// A main window that records what it was asked.
class FakeWindow : public velmo::window::MainWindowControl {
 public:
  // Clearing "present" plays a window that does not exist.
  bool exists() override { return present; }
  void unminimize() override { calls += "u"; }
  void show() override { calls += "s"; }
  void focus() override { calls += "f"; }
  bool present = true;
  // One letter per call in the order made, so a single comparison checks both the calls and their
  // sequence.
  std::string calls;
};

TEST(Reveal, TheFirstRevealOfEitherKindEndsTheOnceOnlyOnes) {
  // The flag is global and outlives a test, so it is reset before each scenario.
  velmo::window::main_window_revealed = false;
  FakeWindow window;
  velmo::window::reveal_main_window_once(window);
  velmo::window::reveal_main_window_once(window);
  // The once-only reveal shows and focuses but does not unminimize, and its second call adds
  // nothing.
  EXPECT_EQ(window.calls, "sf");
  velmo::window::reveal_main_window(window);
  // The ordinary reveal works every time and adds "usf".
  EXPECT_EQ(window.calls, "sfusf");

  velmo::window::main_window_revealed = false;
  FakeWindow absent;
  absent.present = false;
  velmo::window::reveal_main_window(absent);
  // The flag is set even with no window to show, so the once-only reveal below leaves the present
  // window alone.
  EXPECT_TRUE(velmo::window::main_window_revealed);
  velmo::window::reveal_main_window_once(window);
  EXPECT_EQ(window.calls, "sfusf");
}

TEST(OpenExternalLink, WebLinksGoToTheBrowserAndMailLinksBecomeDeepLinks) {
  velmo::framework::StateRegistry states;
  // The test keeps its own pointer to see what is queued in the registered state.
  auto pending = std::make_shared<velmo::links::PendingLinks>();
  states.manage(pending);
  velmo::testing::FakeApp app;

  velmo::window::open_external_link("https://help.example/a?b#c", app, states);
  velmo::window::open_external_link("MAILTO:someone@example.com", app, states);
  velmo::window::open_external_link("ftp://files.example/", app, states);
  velmo::window::open_external_link("velmo://localhost/index.html", app, states);
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://help.example/a?b#c"});
  // Four links give one reveal, the mail link's. The ftp and internal addresses are dropped
  // without opening, queueing or revealing anything.
  EXPECT_EQ(app.reveals, 1);
  // The scheme is put into lower case on the way.
  EXPECT_EQ(pending->links, std::vector<std::string>{"mailto:someone@example.com"});

  app.fail_open = true;
  testing::internal::CaptureStderr();
  // The failure is only logged, and the log names scheme and host but leaves out the port and
  // path.
  velmo::window::open_external_link("http://x.example:81/", app, states);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "could not open a http://x.example link in the browser: no handler for this address\n");
}

TEST(CloseRule, HidesOnlyWithATrayAndCloseToTrayOn) {
  struct Case { bool registered; bool tray; bool close_to_tray; bool hides; };
  // The first row registers no tray state at all, which must count as having no tray.
  const Case cases[] = {{false, false, true, false}, {true, true, true, true}, {true, false, true, false},
                        {true, true, false, false}};
  for (const auto& c : cases) {
    velmo::framework::StateRegistry states;
    auto settings = std::make_shared<velmo::shell::ShellState>();
    settings->close_to_tray = c.close_to_tray;
    states.manage(settings);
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
  // Both start as true, so the checks below can only pass if the call clears them.
  pending->ui_ready = clicks->ready = true;
  states.manage(pending);
  states.manage(clicks);
  velmo::window::main_page_load_started(states);
  EXPECT_FALSE(pending->ui_ready);
  EXPECT_FALSE(clicks->ready);
}

}  // namespace
