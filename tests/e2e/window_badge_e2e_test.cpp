// The unread badge on a real window: the page's badge_update goes through the dispatcher and the
// application's handle to the GTK window, and the icon the X server holds for taskbars (its
// _NET_WM_ICON) shows the badge in its corner; a count of 0 gives the plain icon back.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "badge/badge_picture.hpp"
#include "e2e/x11_windows.hpp"
#include "framework/application.hpp"
#include "framework/fake_assets.hpp"
#include "framework/window_badge.hpp"
#include "shell/dispatcher.hpp"
#include "support/command_env.hpp"
#include "support/web_view_test.hpp"

namespace {

namespace fw = velmo::framework;
using velmo::Json;
using velmo::testing::WindowIcon;

constexpr const char* kTitle = "badge e2e";

WindowIcon icon_of(const velmo::config::Icon& icon) {
  return WindowIcon{icon.width, icon.height, icon.rgba};
}

// What the run saw, touched on the main thread only.
struct Observed {
  std::optional<WindowIcon> plain, badged, restored;
  std::string set_answer, clear_answer;
  bool timed_out = false;
};

class WindowBadgeE2E : public velmo::testing::WebViewTest {
 protected:
  void SetUp() override {
    WebViewTest::SetUp();
    // No session bus: the launcher count has nobody to go to, and nothing is started to carry it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  }
};

TEST_F(WindowBadgeE2E, TheCountShowsInTheIconsCornerAndZeroGivesThePlainIconBack) {
  fw::testing::FakeAssets assets;
  assets.add("/index.html", "text/html", "<!doctype html><title>badge</title>");
  velmo::config::Context context;
  context.app_id = "io.velmomail.badge.e2e";
  context.assets = &assets;
  const auto product_icon = velmo::config::generated_context().icon;
  ASSERT_TRUE(product_icon.has_value());
  context.icon = product_icon;

  auto built = fw::AppBuilder()
                   .setup([&](fw::Application& app) -> velmo::Result<void> {
                     velmo::config::WindowConfig config;
                     config.label = "main";
                     config.title = kTitle;
                     config.url = "index.html";
                     config.width = 400;
                     config.height = 300;
                     config.visible = true;
                     auto window = app.create_window(config);
                     if (!window.ok()) return window.release_error();
                     return {};
                   })
                   .build(std::move(context));
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto app = built.release_value();

  velmo::framework::StateRegistry states;
  velmo::runtime::Runtime runtime{1, 1};
  velmo::shell::CommandEnv env{states, app->handle(), runtime, app->context(), velmo::platform::Folders{}};
  auto badge_update = [&](std::uint32_t total) {
    auto answer = std::make_shared<velmo::testing::RecordedAnswer>();
    const Json summary = {{"summary", {{"total", total}, {"accounts", Json::array()}}}};
    if (!velmo::shell::invoke_handler({"badge_update", summary, answer}, env)) return std::string("unhandled");
    return answer->wait();  // an immediate command: answered already
  };

  // Polls the window's icon: first the plain one, then the badge, then the plain one again.
  Observed seen;
  struct Run {
    Observed& seen;
    fw::Application& app;
    std::function<std::string(std::uint32_t)> badge_update;
  } run{seen, *app, badge_update};
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto& [seen, app, badge_update] = *static_cast<Run*>(data);
        const auto icon = velmo::testing::window_icon(kTitle);
        if (!icon) return G_SOURCE_CONTINUE;
        if (!seen.plain) {
          seen.plain = icon;
          seen.set_answer = badge_update(3);
        } else if (!seen.badged) {
          if (*icon == *seen.plain) return G_SOURCE_CONTINUE;
          seen.badged = icon;
          seen.clear_answer = badge_update(0);
        } else if (*icon == *seen.plain) {
          seen.restored = icon;
          app.exit(0);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &run);
  g_timeout_add_seconds(
      20,
      [](gpointer data) -> gboolean {
        auto& run = *static_cast<Run*>(data);
        run.seen.timed_out = true;
        run.app.exit(1);
        return G_SOURCE_REMOVE;
      },
      &run);
  EXPECT_EQ(app->run(), 0);
  EXPECT_FALSE(seen.timed_out);

  // Before any count the window shows the program's icon as it is.
  ASSERT_TRUE(seen.plain.has_value()) << "the window never named an icon";
  EXPECT_TRUE(*seen.plain == icon_of(*product_icon));
  EXPECT_EQ(seen.set_answer, "ok:null");

  // With a count, the badge covers the bottom-right quarter and nothing else changed.
  ASSERT_TRUE(seen.badged.has_value()) << "the badge never reached the window's icon";
  const WindowIcon& plain = *seen.plain;
  const WindowIcon& badged = *seen.badged;
  ASSERT_EQ(badged.width, plain.width);
  ASSERT_EQ(badged.height, plain.height);
  const int side = plain.width / 2;
  bool outside_same = true, red_in_corner = false;
  for (int y = 0; y < plain.height; ++y) {
    for (int x = 0; x < plain.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * plain.width + x) * 4;
      const bool in_corner = x >= plain.width - side && y >= plain.height - side;
      const std::uint8_t* p = &badged.rgba[at];
      if (!in_corner) outside_same = outside_same && std::equal(p, p + 4, &plain.rgba[at]);
      if (in_corner) red_in_corner = red_in_corner || (p[0] > 180 && p[1] < 90 && p[2] < 90 && p[3] == 255);
    }
  }
  EXPECT_TRUE(outside_same) << "the badge reached beyond the icon's corner";
  EXPECT_TRUE(red_in_corner) << "no red disc in the icon's corner";
  fw::BadgeOverlay overlay{velmo::badge::draw_badge("3"), velmo::badge::kBadgeSize, velmo::badge::kBadgeSize};
  EXPECT_TRUE(badged == icon_of(fw::composite_badge(product_icon, overlay)));

  // A count of 0: the very same icon as before.
  EXPECT_EQ(seen.clear_answer, "ok:null");
  ASSERT_TRUE(seen.restored.has_value()) << "the plain icon did not come back";
  EXPECT_TRUE(*seen.restored == plain);
}

}  // namespace
