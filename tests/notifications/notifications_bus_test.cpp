// Notifications against a real notification server (dunst, see with_dunst.sh) and against a bus
// on which none can start, and the launcher count as a listener on the bus sees it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "framework/window_badge.hpp"
#include "notifications/freedesktop_notifications.hpp"
#include "notifications/notification_permission.hpp"
#include "notifications/notify_show.hpp"
#include "support/fake_app.hpp"
#include "support/main_loop.hpp"

namespace {

using velmo::Json;
using velmo::testing::pump_until;

// Returns what the shell command writes to standard output, with its final line feed, which is why
// the comparisons below expect "1\n". The exit status is dropped and a failed popen gives an empty
// string, so a broken command shows up as unexpected output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// targets comes last because members are initialised in the order of declaration and its
// initialiser uses the others. The tests read waiting, the number of slots held, to learn when a
// notification has been dealt with.
struct Notify {
  velmo::testing::FakeApp app;
  std::shared_ptr<velmo::notifications::Clicks> clicks = std::make_shared<velmo::notifications::Clicks>();
  velmo::notifications::FreedesktopNotifications layer;
  std::atomic<std::uint64_t> waiting{0};
  velmo::notifications::NotifyTargets targets{app, clicks, layer, "Velmo Mail", std::nullopt, waiting};
};

TEST(Dunst, ShowsTheCleanedNotificationAndItsClickReachesThePage) {
  Notify n;
  // Set by hand, since no page calls take_clicks here; without it the click would go to the queue
  // and no event would come.
  n.clicks->ready = true;
  ASSERT_TRUE(velmo::notifications::notify_show(
                  n.targets, {"acc-1", "New\tmail  from\r\nAda", "Hello\r\n\r\n  there \r\n", "/thread/7"})
                  .ok());
  // An ok result does not mean that the notification is on screen yet, so dunst itself is asked
  // until it counts one.
  ASSERT_TRUE(pump_until([] { return run("dunstctl count displayed") == "1\n"; })) << "dunst shows nothing";
  ASSERT_TRUE(pump_until([&] { return n.waiting.load() == 1; }));
  run("dunstctl action 0");
  // The answer is awaited on another thread, so the events are read under the app's mutex. The
  // lock ends with each call of the lambda, which leaves the mutex free between polls.
  ASSERT_TRUE(pump_until([&] {
    const std::lock_guard hold(n.app.mutex);
    return !n.app.events.empty();
  }));
  EXPECT_EQ(n.app.events[0].name, "notifications://open");
  EXPECT_EQ(n.app.events[0].payload, (Json{{"accountId", "acc-1"}, {"target", "/thread/7"}}));
  EXPECT_TRUE(pump_until([&] { return n.waiting.load() == 0; }));

  // dunst keeps what it showed in its history once the notification has gone.
  run("dunstctl close");
  ASSERT_TRUE(pump_until([] { return run("dunstctl count displayed") == "0\n"; }));
  // With exceptions turned off, bad JSON gives a discarded value; is_object() is false for it, so
  // the next assertion reports the failure instead of an exception.
  const auto history = Json::parse(run("dunstctl history"), nullptr, false);
  ASSERT_TRUE(history.is_object()) << "dunstctl history is not JSON";
  // dunst wraps each field in an object of its own, hence the further "data" step in the lookups
  // below.
  const auto& shown = history["data"][0][0];
  // In the title the tab, the two spaces and the CR LF each become one space. The body keeps its
  // line break but loses the blank line and the padding.
  EXPECT_EQ(shown["summary"]["data"], "New mail from Ada");
  EXPECT_EQ(shown["body"]["data"], "Hello\nthere");
  EXPECT_EQ(shown["appname"]["data"], "Velmo Mail");
}

TEST(Dunst, AnsweringServerGrantsAnInstalledBuild) {
  EXPECT_TRUE(velmo::notifications::notification_server_answers());
  // The same answering server is asked twice; the release flag alone turns "granted" into
  // "unknown".
  EXPECT_EQ(velmo::notifications::notification_setting(true, &velmo::notifications::notification_server_answers),
            "granted");
  EXPECT_EQ(velmo::notifications::notification_setting(false, &velmo::notifications::notification_server_answers),
            "unknown");
}

TEST(Dunst, TheLauncherCountReachesTheBus) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // The message is evaluated only if the assertion fails, which is when GLib has set error; on
  // success error stays null.
  ASSERT_NE(bus, nullptr) << error->message;
  // The starting values differ from what the first signal must bring, so a property missing from
  // it is noticed.
  struct Seen {
    std::string uri;
    std::int64_t count = -1;
    bool visible = false;
    int signals = 0;
  } seen;
  // The null sender and object path match any. The lambda captures nothing because it must convert
  // to a C callback, so seen travels as the user data. The callback runs while pump_until turns
  // the main loop.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
        auto* seen = static_cast<Seen*>(data);
        const char* uri = nullptr;
        GVariant* properties = nullptr;
        // "&s" lends a pointer into parameters, so uri is copied and not freed. "@a{sv}" hands
        // over a reference, which the unref below gives back.
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        seen->uri = uri;
        g_variant_lookup(properties, "count", "x", &seen->count);
        // The "b" format writes a gboolean, which is an int, so the address of a bool would not
        // fit.
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count-visible", "b", &visible);
        seen->visible = visible;
        ++seen->signals;
        g_variant_unref(properties);
      },
      &seen, nullptr);
  // A match rule is in place once a round trip has passed.
  g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  ASSERT_TRUE(velmo::framework::send_launcher_count(bus, "io.example.app", 12).ok());
  ASSERT_TRUE(pump_until([&] { return seen.signals == 1; }));
  EXPECT_EQ(seen.uri, "application://io.example.app.desktop");
  EXPECT_EQ(seen.count, 12);
  EXPECT_TRUE(seen.visible);
  ASSERT_TRUE(velmo::framework::send_launcher_count(bus, "io.example.app", 0).ok());
  // Waiting for the second signal keeps the check below from reading the state left by the count
  // of 12. A count of 0 hides the badge.
  ASSERT_TRUE(pump_until([&] { return seen.signals == 2; }));
  EXPECT_FALSE(seen.visible);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
}

TEST(NoServer, ShowingFailsAndThePermissionIsUnknown) {
  velmo::notifications::FreedesktopNotifications layer;
  auto shown = layer.show({"T", "", "Velmo Mail", std::nullopt});
  ASSERT_FALSE(shown.ok());
  // The error has to name the service that could not be reached.
  EXPECT_NE(shown.error().message.find("org.freedesktop.Notifications"), std::string::npos) << shown.error().message;
  EXPECT_FALSE(velmo::notifications::notification_server_answers());
  EXPECT_EQ(velmo::notifications::notification_setting(true, &velmo::notifications::notification_server_answers),
            "unknown");

  // The command has answered already; the thread gives its slot back and nothing is clicked.
  Notify n;
  // The result is ok although showing fails, because the request is valid and the failure comes
  // later, on the thread.
  ASSERT_TRUE(velmo::notifications::notify_show(n.targets, {"acc", "T", "", std::nullopt}).ok());
  EXPECT_TRUE(pump_until([&] { return n.waiting.load() == 0; }));
  EXPECT_TRUE(n.clicks->queue.empty());
}

}  // namespace
