// The real program under a display: its page loads from the built-in assets, its calls pass the
// isolation frame and the permission check, events arrive, and a second start hands over.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/x11_windows.hpp"
#include "framework/window_state.hpp"
#include "support/private_home.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

bool title_shown(std::string_view title) {
  for (const auto& t : velmo::testing::mapped_window_titles())
    if (t == title) return true;
  return false;
}

void save_screenshot(const std::filesystem::path& file) {
  if (!gdk_init_check(nullptr, nullptr)) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return;
  std::filesystem::create_directories(file.parent_path());
  gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    velmo::testing::use_private_home(m_temp.path());
    ::setenv("VELMO_WEB_CONSOLE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // No credential store: the secrets live in memory, as chosen in an earlier run.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    std::filesystem::create_directories(m_data);
    std::ofstream(m_data / "secret-storage.json") << "{\n  \"fallback\": \"memory\"\n}";
  }
  velmo::testing::TempDir m_temp;
  std::filesystem::path m_data = m_temp / "data" / "io.velmomail.desktop.app";
};

TEST_F(ProgramTest, PageCommandsEventsAndSecondStart) {
  velmo::testing::Program first(VELMO_PROGRAM, {"mailto:first@example.com"});
  ASSERT_NE(first.wait_for("velmo probes done", 60s), "") << "the page did not finish its probes";

  auto probe = [&](std::string_view name) {
    for (const auto& line : first.lines()) {
      const std::string prefix = "velmo probe " + std::string(name) + ": ";
      const auto at = line.find(prefix);
      if (at != std::string::npos) return line.substr(at + prefix.size());
    }
    return std::string("(no line)");
  };
  EXPECT_EQ(probe("page"), "loaded");
  EXPECT_EQ(probe("classic script"), "loaded");
  EXPECT_EQ(probe("style sheet"), "loaded");
  EXPECT_EQ(probe("command"), "close to tray true");
  EXPECT_EQ(probe("unknown command"), "Command isolation_refused not allowed by ACL");
  EXPECT_EQ(probe("argument error"),
            "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key "
            "enabled");
  EXPECT_EQ(probe("forged call"), "refused: the call did not come through the isolation frame");
  EXPECT_EQ(probe("inline script").rfind("refused by script-src", 0), 0u) << probe("inline script");
  EXPECT_EQ(probe("outside request"), "refused by connect-src");
  EXPECT_EQ(probe("links"), R"(pending ["mailto:first@example.com"])");
  EXPECT_EQ(probe("mail frame"), "id string, 2 frames, after close 0");
  EXPECT_EQ(probe("large call"),
            "id string, invalid args `enabled` for command `set_close_to_tray`: invalid type: a string, expected a "
            "boolean");
  EXPECT_EQ(probe("mail store"), R"(opened {"rebuilt":null}, cursor 1)");
  // The page reloaded itself: its new isolation frame, with a new epoch, carries calls as well.
  EXPECT_EQ(probe("after reload"), "close to tray true, pending []");
  // In the program's own process, beside the web view's plain SQLite, our file is encrypted.
  std::ifstream database(m_data / "cache" / "velmo-probe.db", std::ios::binary);
  std::string head(16, '\0');
  ASSERT_TRUE(database.read(head.data(), 16));
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  // The page has loaded: the window is revealed.
  for (int i = 0; i < 50 && !title_shown("Velmo Mail"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(title_shown("Velmo Mail"));
  std::this_thread::sleep_for(500ms);  // let the page paint its answers
  save_screenshot(std::filesystem::path(VELMO_E2E_OUTPUT) / "main-window.png");

  // A menu accelerator reaches the page as its action.
  EXPECT_TRUE(velmo::testing::press_ctrl_shift("Velmo Mail", "n"));
  EXPECT_NE(first.wait_for(R"(velmo event menu://action "refresh")", 20s), "");

  velmo::testing::Program second(VELMO_PROGRAM, {"  mailto:x@y  ", "--not-a-link"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(first.wait_for(R"(velmo event links://open ["mailto:x@y"])", 20s), "");
}

TEST_F(ProgramTest, TheWindowComesBackWhereItWasAndClosesWithoutATray) {
  // A size and position saved by an earlier run; visibility is never saved.
  const auto state_file = m_temp / "config" / "io.velmomail.desktop.app" / ".window-state.json";
  std::filesystem::create_directories(state_file.parent_path());
  velmo::framework::WindowStates saved;
  saved["main"] = velmo::framework::WindowGeometry{1100, 700, 40, 30, false, false};
  ASSERT_TRUE(velmo::framework::save_window_states(state_file, saved).ok());

  velmo::testing::Program program(VELMO_PROGRAM, {});
  ASSERT_NE(program.wait_for("velmo probe page: loaded", 60s), "");
  std::optional<velmo::testing::WindowBox> box;
  for (int i = 0; i < 50 && !(box = velmo::testing::window_box("Velmo Mail")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->width, 1100);
  EXPECT_EQ(box->height, 700);
  EXPECT_EQ(box->x, 40);
  EXPECT_EQ(box->y, 30);

  // Without a tray, closing the window (Ctrl+W) ends the program, which saves the state again.
  std::filesystem::remove(state_file);
  ASSERT_TRUE(velmo::testing::press_ctrl("Velmo Mail", "w"));
  EXPECT_EQ(program.wait_exit(), 0);
  const auto again = velmo::framework::load_window_states(state_file);
  ASSERT_TRUE(again.contains("main"));
  EXPECT_EQ(again.at("main").width, 1100);
}

}  // namespace
