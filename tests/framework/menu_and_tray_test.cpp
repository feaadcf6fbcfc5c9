/*
 * Builds a real application with a window and checks that the menu bar factory fills the window
 * and that tray changes made through the handle reach the tray. A recording tray takes the place
 * of a desktop one. Calls from the main thread take effect at once, while a call from another
 * thread waits for the main loop to run.
 */
#include "framework/application.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "framework/application_handle.hpp"
#include "support/main_loop.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

// The application's menu bar and trays as the subsystems reach them, in a real application under a
// display (xvfb-run).

namespace {

namespace fw = velmo::framework;

// Keeps each call in order, so the sizes of the lists tell how many changes have arrived.
class RecordingTray : public fw::TrayIcon {
 public:
  velmo::Result<void> set_menu(std::vector<fw::TrayMenuEntry> entries) override {
    menus.push_back(std::move(entries));
    return {};
  }
  velmo::Result<void> set_tooltip(std::string_view tooltip) override {
    tooltips.emplace_back(tooltip);
    return {};
  }
  std::vector<std::vector<fw::TrayMenuEntry>> menus;
  std::vector<std::string> tooltips;
};

TEST(ApplicationMenuAndTray, WindowsShowTheMenuBarAndTheHandleReachesTheTray) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  velmo::testing::TempDir home;
  // Done before the build, so that the application starts with the private folders already in
  // place.
  velmo::testing::use_private_home(home.path());
  auto built = fw::AppBuilder().build(velmo::config::Context{});
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto& app = *built.value();

  int bars_made = 0;
  // The factory runs once for the window created below, at a time when its web view already
  // exists.
  app.set_menu_bar([&](fw::Window& window) {
    ++bars_made;
    EXPECT_NE(window.web_view(), nullptr);
    return velmo::adopt(gtk_menu_bar_new());
  });
  velmo::config::WindowConfig config;
  config.label = "main";
  config.url = "about:blank";
  auto window = app.create_window(config);
  ASSERT_TRUE(window.ok()) << window.error().message;
  EXPECT_EQ(bars_made, 1);
  // The bar sits above the web view, in one column.
  GtkWidget* column = gtk_bin_get_child(GTK_BIN(window.value()->gtk_window()));
  ASSERT_TRUE(GTK_IS_BOX(column));
  GList* children = gtk_container_get_children(GTK_CONTAINER(column));
  ASSERT_EQ(g_list_length(children), 2u);
  EXPECT_TRUE(GTK_IS_MENU_BAR(g_list_nth_data(children, 0)));
  EXPECT_EQ(g_list_nth_data(children, 1), static_cast<gpointer>(window.value()->web_view()));
  // The caller owns the list but not the widgets in it, so only the list is freed.
  g_list_free(children);

  auto& handle = app.handle();
  const auto no_tray = handle.set_tray_menu("main", {});
  ASSERT_FALSE(no_tray.ok());
  EXPECT_EQ(no_tray.error().message, "there is no tray");

  auto owned = std::make_unique<RecordingTray>();
  // Ownership moves to the application on the next line; the object stays at the same address, so
  // this reference can still read what it recorded.
  auto& tray = *owned;
  app.add_tray("main", std::move(owned));
  const fw::TrayMenuEntry quit{fw::TrayMenuEntry::Kind::Item, "quit", "Quit"};
  ASSERT_TRUE(handle.set_tray_menu("main", {quit}).ok());
  ASSERT_TRUE(handle.set_tray_tooltip("main", "Velmo Mail").ok());
  // An unknown tray name is refused, and the check of the tooltips below shows that "main" was
  // left unchanged.
  EXPECT_FALSE(handle.set_tray_tooltip("other", "x").ok());
  ASSERT_EQ(tray.menus.size(), 1u);
  EXPECT_EQ(tray.menus[0][0].id, "quit");
  EXPECT_EQ(tray.tooltips, std::vector<std::string>{"Velmo Mail"});

  // From another thread the change is carried to the main thread.
  std::thread([&] { EXPECT_TRUE(handle.set_tray_tooltip("main", "Velmo Mail · 1 unread").ok()); }).join();
  // The worker's call has already returned ok, but the loop has not run since, so the count is
  // still 1. Pumping the loop brings it to 2.
  EXPECT_EQ(tray.tooltips.size(), 1u);
  EXPECT_TRUE(velmo::testing::pump_until([&] { return tray.tooltips.size() == 2; }));
  EXPECT_EQ(tray.tooltips.back(), "Velmo Mail · 1 unread");
}

}  // namespace
