/*
 * Drives a tray item over a real D-Bus session. TestWatcher owns the watcher's name on its own
 * thread and connection; a test creates a tray, then calls its methods and reads its properties
 * and menu through that watcher. Such a call blocks on a helper thread while the test's thread
 * pumps the default main context, because the item answers there and a direct call would wait on
 * itself. What the watcher sees crosses threads under a mutex, while the tray's callbacks write to
 * a Recorder that must outlive the tray. The last two tests cover a bus without a watcher and no
 * bus at all.
 */
#include "tray/status_notifier.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "notifications/unread_badge.hpp"
#include "support/main_loop.hpp"

// Runs on a private session bus (see CMakeLists.txt): the test's own StatusNotifierWatcher plays the
// tray host, on a connection and a thread of its own, and speaks to the item over the real protocol.

namespace {

using namespace std::chrono_literals;
using velmo::tray::StatusNotifierOptions;
using velmo::tray::StatusNotifierTray;
using velmo::tray::TrayIconEvent;

// Holds one full reference per Variant. unique_ptr skips the deleter when it is empty, so
// g_variant_unref is not handed a null, and a failed call can be returned as an empty Variant.
struct VariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

using velmo::testing::pump_until;  // the item and the page answer in the default main context

// One thread makes, serves and closes the connection. GDBus gets this object's address as callback
// data, so the object must stay where it is until that thread has ended.
class TestWatcher {
 public:
  // Waits until the thread has asked for the bus name, so a tray created on the next line already
  // finds the watcher. A failed start marks the test as failed but does not stop it.
  TestWatcher() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    m_thread = std::thread([this, &ready] { run(ready); });
    if (!started.get()) ADD_FAILURE() << "the test watcher could not start";
  }
  ~TestWatcher() {
    // Queues the quit on the watcher's own context, so its loop dispatches it. If the loop has not
    // begun to run yet, the queued quit waits for it, while a direct g_main_loop_quit would be
    // forgotten when the loop starts.
    g_main_context_invoke(
        m_context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        m_loop);
    // The thread closes its connection before it ends, so once joined no callback can use this
    // object and a new watcher can ask for the name.
    m_thread.join();
  }

  // Returns a copy, because the watcher's thread may append to the list as soon as the lock is
  // released.
  std::vector<std::string> registered() {
    std::lock_guard hold(m_mutex);
    return m_registered;
  }
  int tooltip_signals() {
    std::lock_guard hold(m_mutex);
    return m_tooltip_signals;
  }

  // A call to the item, made as the host makes it, while the main thread answers.
  Variant call(const std::string& service, const char* path, const char* interface, const char* method,
               GVariant* parameters, std::string* error_text = nullptr) {
    // g_variant_new gives a floating reference. Sinking it makes this function the owner, and the
    // unref after the wait balances it.
    g_variant_ref_sink(parameters);
    // The lambda borrows the arguments and locals by reference. That holds because reply.get()
    // waits for it to finish before this function returns.
    auto reply = std::async(std::launch::async, [&]() -> Variant {
      GError* error = nullptr;
      // No reply type is demanded, so the same helper serves every method here. A method without
      // results still answers with an empty tuple, which is not null: callers can take a non-empty
      // Variant as success. An error or five seconds without an answer gives an empty one.
      GVariant* result = g_dbus_connection_call_sync(m_connection, service.c_str(), path, interface, method, parameters,
                                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (error != nullptr) {
        if (error_text) *error_text = error->message;
        g_error_free(error);
      }
      return Variant(result);
    });
    // A wait of 0 ms only asks whether the reply is there, which leaves this thread free to
    // dispatch the item's handlers between two checks.
    pump_until([&] { return reply.wait_for(0ms) == std::future_status::ready; });
    g_variant_unref(parameters);
    return reply.get();
  }

  // Returns null if the call failed, otherwise the bare value: Get wraps it as "(v)", and
  // unpacking that yields a new reference which the returned Variant owns.
  Variant property(const std::string& service, const char* name) {
    auto reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

 private:
  // GDBus checks the arguments of an incoming call against this description first, so method() can
  // unpack the service name without testing its type.
  static constexpr const char* kXml = R"xml(<node>
   <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
   </interface></node>)xml";

  // Runs on the watcher's thread. A registration is recorded before the reply goes out, so whoever
  // has the reply can rely on registered() holding the name. Other methods just get an empty
  // reply.
  static void method(GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer self) {
    auto& watcher = *static_cast<TestWatcher*>(self);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      // "&s" borrows the text from the parameters; emplace_back below makes the copy that outlives
      // the call.
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard hold(watcher.m_mutex);
      watcher.m_registered.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Counts the signals and ignores their content; a test reads the new text back through
  // property().
  static void tooltip_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             gpointer self) {
    auto& watcher = *static_cast<TestWatcher*>(self);
    std::lock_guard hold(watcher.m_mutex);
    ++watcher.m_tooltip_signals;
  }

  void run(std::promise<bool>& ready) {
    m_context = g_main_context_new();
    // GDBus delivers calls and signals to the context that is the thread's default when the object
    // is registered or the signal subscribed. Without this push before both, they would go to the
    // default context, on the test's thread.
    g_main_context_push_thread_default(m_context);
    m_loop = g_main_loop_new(m_context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // g_bus_get_sync would hand out the connection shared by the whole process. A separate one
    // gives the watcher its own unique name, as a host in another process has, and lets it be
    // closed alone. The message bus flag makes GDBus greet the bus, which has to come before other
    // calls.
    m_connection = address == nullptr ? nullptr
                                      : g_dbus_connection_new_for_address_sync(
                                            address,
                                            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                            nullptr, nullptr, nullptr);
    g_free(address);
    bool ok = m_connection != nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {method, nullptr, nullptr, {}};
    guint object = 0, subscription = 0;
    if (ok) {
      // The object and the subscription are in place before the name is requested, so a client
      // that reacts to the name finds something that answers.
      object = g_dbus_connection_register_object(m_connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      // The null sender accepts the signal from any connection, since the item does not exist yet
      // and its bus name is unknown.
      subscription = g_dbus_connection_signal_subscribe(m_connection, nullptr, "org.kde.StatusNotifierItem",
                                                        "NewToolTip", "/StatusNotifierItem", nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, tooltip_signal, this, nullptr);
      // Flag 4 tells the bus not to queue the request: if another connection holds the name, the
      // reply says so at once. Reply 1 means that this connection is now the primary owner; a
      // failed call leaves 0.
      GVariant* owned = g_dbus_connection_call_sync(
          m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr);
      guint32 reply = 0;
      if (owned != nullptr) {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
      }
      ok = object != 0 && reply == 1;
    }
    // Wakes the constructor, so the context, loop and connection must be set by now. On failure
    // the loop is skipped and the clean-up below follows directly.
    ready.set_value(ok);
    if (ok) g_main_loop_run(m_loop);
    if (m_connection != nullptr) {
      if (subscription != 0) g_dbus_connection_signal_unsubscribe(m_connection, subscription);
      if (object != 0) g_dbus_connection_unregister_object(m_connection, object);
      g_dbus_connection_close_sync(m_connection, nullptr, nullptr);  // gives up the watcher's name now
      g_object_unref(m_connection);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  std::thread m_thread;
  // These three pointers are written by the thread before it fulfils the promise and read by other
  // threads after that, so they need no lock.
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_connection = nullptr;  // thread-safe; made and closed on the watcher's thread
  std::mutex m_mutex;                       // guards the two records below
  std::vector<std::string> m_registered;
  int m_tooltip_signals = 0;
};

// One menu entry as the host sees it. The id is what the host sends back to report a click.
struct MenuLine {
  int id;
  std::string text;  // the label, or "-" for a separator
};

// The dbusmenu layout's top-level entries, once the menu is on the bus.
std::vector<MenuLine> menu_layout(TestWatcher& watcher, const std::string& service) {
  Variant layout;
  // The call yields nothing while no object answers at the menu's path, so it is repeated until a
  // layout arrives or pump_until gives up. In the latter case the list stays empty and the
  // caller's comparison fails.
  pump_until([&] {
    // Parent 0 is the menu's root, depth -1 sets no limit, and the empty list of names asks for
    // every property.
    layout = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    return layout != nullptr;
  });
  std::vector<MenuLine> lines;
  if (!layout) return lines;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
  // A layout node is (id, properties, children), so index 2 holds the children. D-Bus types cannot
  // refer to themselves, so each child is boxed in a variant and has to be unwrapped first.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    // Both pointers stay null if the key is missing, as with an ordinary entry that has no type.
    // "&s" lends text owned by properties, so the label is copied into the line before properties
    // is released.
    const char* type = nullptr;
    const char* label = nullptr;
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "label", "&s", &label);
    const bool separator = type != nullptr && std::string_view(type) == "separator";
    lines.push_back({id, separator ? "-" : (label ? label : "")});
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return lines;
}

std::vector<std::string> texts(const std::vector<MenuLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

// Returns the first match, or -1 for a text that is not in the menu.
int id_of(const std::vector<MenuLine>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.text == text) return line.id;
  return -1;
}

// Filled while the test's thread pumps, hence no lock. The callbacks hold a reference to it, so
// declare it before the tray, which is then destroyed first.
struct Recorder {
  std::vector<TrayIconEvent> icon_events;
  std::vector<std::string> menu_events;
};

StatusNotifierOptions options_for(Recorder& recorder) {
  StatusNotifierOptions options;
  options.id = "io.velmomail.test";
  options.title = "Velmo Mail";
  options.tooltip = "Velmo Mail";
  // Two pixels side by side, four bytes each and all eight different, so a swapped channel or
  // pixel shows up in the comparison.
  options.icon = velmo::config::Icon{{0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd}, 2, 1};
  // The underscore shows whether labels are escaped for the menu protocol; the counts 3 and 0 show
  // a label with and without the unread suffix.
  const velmo::notifications::BadgeAccount accounts[] = {{"work", "Work_Mail", 3}, {"home", "Home", 0}};
  options.menu = velmo::tray::build_tray_menu(accounts);
  options.on_icon_event = [&recorder](TrayIconEvent event) { recorder.icon_events.push_back(event); };
  options.on_menu_event = [&recorder](std::string_view id) { recorder.menu_events.emplace_back(id); };
  return options;
}

TEST(StatusNotifierTray, RegistersWithTheWatcherAndAnswersTheHost) {
  TestWatcher watcher;
  Recorder recorder;
  auto made = StatusNotifierTray::create(options_for(recorder));
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto& tray = *made.value();
  const auto& name = tray.bus_name();
  // Compared without pumping: the item must have registered by the time create() returns.
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{name});

  ASSERT_TRUE(watcher.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 10, 20)));
  ASSERT_TRUE(watcher.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                           g_variant_new("(ii)", 10, 20)));
  // Also compared without pumping, so the item has to report an event before its reply gets back
  // to the caller.
  EXPECT_EQ(recorder.icon_events, (std::vector<TrayIconEvent>{TrayIconEvent::Activate, TrayIconEvent::ContextMenu}));

  auto tooltip = watcher.property(name, "ToolTip");
  ASSERT_TRUE(tooltip);
  const char* title = nullptr;
  // A tooltip is (icon name, pixmaps, title, text), so index 2 is the title. The text is borrowed
  // from tooltip, which must stay alive until the comparison.
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "Velmo Mail");

  auto pixmap = watcher.property(name, "IconPixmap");
  ASSERT_TRUE(pixmap);
  ASSERT_EQ(g_variant_n_children(pixmap.get()), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmap.get(), 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  // Each pixel goes from RGBA to ARGB: 11 22 33 44 becomes 44 11 22 33. The data points into
  // bytes, which is therefore released only afterwards.
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + size),
            (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
  g_variant_unref(bytes);

  auto menu_path = watcher.property(name, "Menu");
  ASSERT_TRUE(menu_path);
  EXPECT_STREQ(g_variant_get_string(menu_path.get(), nullptr), "/MenuBar");

  const auto layout = menu_layout(watcher, name);
  EXPECT_EQ(texts(layout),
            (std::vector<std::string>{"Open", "Compose", "-", "Work__Mail · 3 unread", "Home", "-", "Quit"}));
  // Ids are looked up by the label on the bus, with its doubled underscore, while the recorded
  // event carries the account's id: "account:work".
  for (const char* clicked : {"Compose", "Work__Mail · 3 unread", "Quit"}) {
    ASSERT_TRUE(watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id_of(layout, clicked), "clicked", g_variant_new_int32(0), 0u)))
        << clicked;
  }
  // Unlike the icon events, clicks are waited for: they may be reported after the reply to Event.
  ASSERT_TRUE(pump_until([&] { return recorder.menu_events.size() == 3; }));
  EXPECT_EQ(recorder.menu_events, (std::vector<std::string>{"compose", "account:work", "quit"}));
}

TEST(StatusNotifierTray, ReplacesItsMenuAndAnnouncesANewTooltip) {
  TestWatcher watcher;
  Recorder recorder;
  auto made = StatusNotifierTray::create(options_for(recorder));
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto& tray = *made.value();
  const auto name = tray.bus_name();
  // Seven lines: Open, Compose, a separator, two accounts, a separator and Quit. Fetching them
  // also ensures that the first menu is being served before it is replaced.
  ASSERT_EQ(menu_layout(watcher, name).size(), 7u);

  ASSERT_TRUE(tray.set_tooltip("Velmo Mail · 2 unread").ok());
  // The signal reaches the watcher on another thread, some time after set_tooltip returns, so it
  // has to be waited for.
  ASSERT_TRUE(pump_until([&] { return watcher.tooltip_signals() == 1; }));
  auto tooltip = watcher.property(name, "ToolTip");
  ASSERT_TRUE(tooltip);
  const char* title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "Velmo Mail · 2 unread");

  ASSERT_TRUE(tray.set_menu(velmo::tray::build_tray_menu({})).ok());
  const auto layout = menu_layout(watcher, name);
  EXPECT_EQ(texts(layout), (std::vector<std::string>{"Open", "Compose", "-", "Quit"}));
  // The id is taken from the new layout, since ids of the replaced menu need not hold any more.
  ASSERT_TRUE(watcher.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id_of(layout, "Open"), "clicked", g_variant_new_int32(0), 0u)));
  ASSERT_TRUE(pump_until([&] { return !recorder.menu_events.empty(); }));
  EXPECT_EQ(recorder.menu_events, std::vector<std::string>{"open"});
}

// The accounts of an unread summary as the host sees them: a bad id skipped, labels cleaned.
TEST(StatusNotifierTray, ShowsTheAccountsOfAnUnreadSummary) {
  TestWatcher watcher;
  Recorder recorder;
  auto made = StatusNotifierTray::create(options_for(recorder));
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto& tray = *made.value();
  const std::vector<velmo::notifications::BadgeAccount> summary = {
      {"work", " Work\tMail ", 4}, {"bad.id", "Bad", 1}, {"home", "Home", 0}};
  // keep_accounts drops "bad.id" and turns " Work\tMail " into "Work Mail": the ends are trimmed
  // and the tab becomes a space.
  ASSERT_TRUE(tray.set_menu(velmo::tray::build_tray_menu(velmo::notifications::keep_accounts(summary))).ok());
  EXPECT_EQ(texts(menu_layout(watcher, tray.bus_name())),
            (std::vector<std::string>{"Open", "Compose", "-", "Work Mail · 4 unread", "Home", "-", "Quit"}));
}

TEST(StatusNotifierTray, RegistersAgainWhenTheTrayHostComesBack) {
  auto watcher = std::make_unique<TestWatcher>();
  Recorder recorder;
  auto made = StatusNotifierTray::create(options_for(recorder));
  ASSERT_TRUE(made.ok()) << made.error().message;
  const auto name = made.value()->bus_name();
  // Let the item see the first watcher before it goes, as a running program would.
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(watcher->registered(), std::vector<std::string>{name});

  // The old watcher must be gone before the next is made: while it holds the name, the second
  // one's request would be refused and its start would fail.
  watcher.reset();
  watcher = std::make_unique<TestWatcher>();
  // The new watcher starts with an empty list, so one entry proves that the item registered again,
  // and did so once.
  EXPECT_TRUE(pump_until([&] { return watcher->registered() == std::vector<std::string>{name}; }));
}

TEST(StatusNotifierTray, FailsWithoutAWatcher) {
  Recorder recorder;
  const auto started = std::chrono::steady_clock::now();
  auto made = StatusNotifierTray::create(options_for(recorder));
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message.find("no StatusNotifierWatcher"), std::string::npos) << made.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the bus answers at once: nothing to start
}

// Run with a session bus address that leads nowhere.
TEST(NoSessionBus, CreatingTheTrayFailsWithTheReason) {
  Recorder recorder;
  auto made = StatusNotifierTray::create(options_for(recorder));
  ASSERT_FALSE(made.ok());
  // Compares just the start, because the rest is the reason reported for the failed connection and
  // varies with the address.
  EXPECT_TRUE(made.error().message.starts_with("no session bus: ")) << made.error().message;
}

}  // namespace
