/*
 * Builds the menu bar over a real GTK window and web view, then checks its labels, its
 * accelerators and the effect of the edit items on a page. Accelerators are fired through the
 * window's accel groups, and the actions handed to the bar record what reached them in the
 * fixture's counters and lists. Much of GTK's and WebKit's work finishes later on the main loop,
 * so the tests pump it until a condition holds before they look at the result. Without a display
 * the tests are skipped.
 */
#include "menu/menu_bar.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "support/main_loop.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

// The menu bar in a real window with a web view, under a display (xvfb-run): the accelerators go
// through GTK's own key handling and the edit items act on the page.

namespace {

using namespace std::chrono_literals;

using velmo::testing::pump_until;

// Reads a menu's labels in order, with "-" for a separator. The list returned by GTK belongs to
// the caller but the widgets in it do not, so only the list is freed.
std::vector<std::string> labels_of(GtkWidget* shell) {
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* child = children; child != nullptr; child = child->next) {
    // A separator is itself a GtkMenuItem, so it has to be recognised before the general case.
    if (GTK_IS_SEPARATOR_MENU_ITEM(child->data)) {
      labels.emplace_back("-");
    } else {
      labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(child->data)));
    }
  }
  g_list_free(children);
  return labels;
}

class MenuBarTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The private home must be in place before GTK starts, because GLib
  // remembers the user directories once it has looked them up. With no DISPLAY it leaves s_display
  // false, and SetUp then skips.
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr) return;
    s_home = new velmo::testing::TempDir();  // WebKit writes under HOME and the XDG folders
    velmo::testing::use_private_home(s_home->path());
    s_display = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete s_home;
    s_home = nullptr;
  }

  void SetUp() override {
    if (!s_display) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    auto actions = std::make_shared<velmo::menu::MenuBarActions>();
    // The view is only borrowed for the call, so the id is stored as a string of its own.
    actions->on_item = [this](std::string_view id) { m_items.emplace_back(id); };
    actions->quit = [this] { ++m_quits; };
    m_bar = velmo::menu::make_menu_bar(velmo::menu::build_menu_model(), m_window, m_view, actions);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), m_bar.get(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), column);
    gtk_window_set_default_size(m_window, 640, 480);
    // Returning TRUE keeps GTK from destroying the window, so a close request is merely counted
    // and m_window stays valid for TearDown. The unary plus turns the lambda into the plain
    // function pointer that G_CALLBACK can cast.
    g_signal_connect(m_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       ++static_cast<MenuBarTest*>(self)->m_close_requests;
                       return TRUE;  // kept, as the close rule may decide
                     }),
                     this);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, when no window was made.
    if (m_window != nullptr) gtk_widget_destroy(GTK_WIDGET(m_window));
  }

  void show() {
    gtk_widget_show_all(GTK_WIDGET(m_window));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(m_bar.get()); }));
  }

  // A key press as GTK's window handling sees it.
  bool press(guint key, GdkModifierType modifiers) {
    // The result tells whether some accelerator took the key, which is how a test sees a press
    // that went nowhere.
    return gtk_accel_groups_activate(G_OBJECT(m_window), key, modifiers);
  }

  // Makes WebKit's asynchronous call look synchronous: the callback fills job, which lives on this
  // stack frame, while pump_until turns the main loop. A script that fails leaves the value empty,
  // so it looks the same as one that returned "". The text and the JSCValue are both owned by the
  // callback and released there.
  std::string run_script(const char* script) {
    struct Job {
      bool done = false;
      std::string value;
    } job;
    webkit_web_view_evaluate_javascript(
        m_view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* job = static_cast<Job*>(data);
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
            gchar* text = jsc_value_to_string(value);
            job->value = text;
            g_free(text);
            g_object_unref(value);
          }
          job->done = true;
        },
        &job);
    pump_until([&] { return job.done; });
    return job.value;
  }

  static inline velmo::testing::TempDir* s_home = nullptr;
  static inline bool s_display = false;
  GtkWindow* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  velmo::GObjectPtr<GtkWidget> m_bar;
  std::vector<std::string> m_items;
  int m_quits = 0;
  int m_close_requests = 0;
};

TEST_F(MenuBarTest, ShowsTheFiveSubmenusWithPlainAndMnemonicLabels) {
  EXPECT_EQ(labels_of(m_bar.get()), (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  GList* tops = gtk_container_get_children(GTK_CONTAINER(m_bar.get()));
  // Indexes follow the order of the bar checked above: 0 is File, 1 is Edit and 3 is Window.
  auto submenu = [&](int index) { return gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(tops, index))); };
  EXPECT_EQ(labels_of(submenu(0)), (std::vector<std::string>{"New Message", "-", "Reply", "Reply All", "Forward", "-",
                                                             "Settings…", "-", "Close Window", "Quit Velmo Mail"}));
  EXPECT_EQ(labels_of(submenu(1)), (std::vector<std::string>{"_Undo", "_Redo", "-", "Cu_t", "_Copy", "_Paste",
                                                             "Select _All", "-", "Search Mail"}));
  EXPECT_EQ(labels_of(submenu(3)), (std::vector<std::string>{"_Minimize", "Ma_ximize"}));
  g_list_free(tops);
}

TEST_F(MenuBarTest, AcceleratorsReachTheHandlersOnlyWhileTheWindowIsShown) {
  // The bar exists but is not mapped yet, so the same key that works below must find no handler.
  EXPECT_FALSE(press(GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_TRUE(m_items.empty());

  show();
  struct Case {
    guint key;
    GdkModifierType modifiers;
    const char* id;
  };
  // The two N entries differ only in Shift, so a lookup that ignored it would report the wrong id
  // for one of them.
  const Case cases[] = {
      {GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "app:refresh"},
      {GDK_KEY_n, GDK_CONTROL_MASK, "app:compose"},
      {GDK_KEY_comma, GDK_CONTROL_MASK, "app:settings"},
      {GDK_KEY_slash, GDK_CONTROL_MASK, "app:shortcuts"},
      {GDK_KEY_k, GDK_CONTROL_MASK, "app:search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Clearing before each press makes the comparison prove that exactly one item fired.
    m_items.clear();
    EXPECT_TRUE(press(c.key, c.modifiers));
    EXPECT_EQ(m_items, std::vector<std::string>{c.id});
  }

  m_items.clear();
  EXPECT_TRUE(press(GDK_KEY_w, GDK_CONTROL_MASK));
  // The ordinary close request, as from the title bar: GTK sends it from an idle.
  EXPECT_TRUE(pump_until([&] { return m_close_requests == 1; }));
  EXPECT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  // Quit is called within the key press itself, so unlike the close request it needs no pumping.
  EXPECT_EQ(m_quits, 1);
  // Closing and quitting have their own routes and must not also show up as menu items.
  EXPECT_TRUE(m_items.empty());
}

TEST_F(MenuBarTest, EditItemsActOnThePage) {
  webkit_web_view_load_html(m_view, "<body contenteditable>hello world</body>", "about:blank");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(m_view); }));
  show();
  gtk_widget_grab_focus(GTK_WIDGET(m_view));
  // An empty selection to begin with proves that the text found later was selected by Ctrl+A. The
  // body is editable, so it can take the focus.
  ASSERT_EQ(run_script("document.body.focus(); getSelection().toString()"), "");
  ASSERT_TRUE(press(GDK_KEY_a, GDK_CONTROL_MASK));
  // The editing command travels to the web process; the selection follows shortly.
  std::string selected;
  // Each try runs the script afresh, since a single reading could come before the selection has
  // changed.
  EXPECT_TRUE(pump_until([&] {
    selected = run_script("getSelection().toString()");
    return selected == "hello world";
  })) << selected;
}

}  // namespace
