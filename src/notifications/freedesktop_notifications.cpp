/*
 * Shows a toast over D-Bus and blocks a thread until the toast is answered or its server or
 * connection is gone. Showing connects to the session bus under a private GLib context, subscribes
 * to the signals and only then sends Notify; wait() runs that context, whose callbacks record the
 * answer. The callbacks run on the thread that iterates the context, so the toast's fields need no
 * lock as long as one thread at a time uses it.
 */
#include "notifications/freedesktop_notifications.hpp"

#include <gio/gio.h>

#include <vector>

#include "base/gobject_ptr.hpp"

namespace velmo::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

using ContextPtr = GOwned<GMainContext, g_main_context_unref>;

// Makes `context` the calling thread's default while it lives: the bus connection made meanwhile
// delivers its signals there.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : m_context(context) { g_main_context_push_thread_default(context); }
  ~ThreadDefault() { g_main_context_pop_thread_default(m_context); }
  // Push and pop must pair up on one thread in nested order; a copy would pop twice.
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* m_context;
};

std::string error_text(const GErrorPtr& error) {
  return error ? std::string(error->message) : std::string("unknown failure");
}

// A connection of our own to the session bus, not the process's shared one: closing it never ends
// the process, and its signals go to the context that is the thread default now.
Result<GObjectPtr<GDBusConnection>> connect_session_bus() {
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!address) return Error{error_text(error)};
  raw = nullptr;
  auto connection = GObjectPtr<GDBusConnection>(
      g_dbus_connection_new_for_address_sync(address.get(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &raw));
  error.reset(raw);
  if (!connection) return Error{error_text(error)};
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

// Blocks for at most kCallTimeoutMs. A reply of another type than `reply` is a failure too, so
// callers unpack a successful result without checking its type. A floating `parameters` is
// consumed.
Result<GVariantPtr> call(GDBusConnection* connection, const char* method, GVariant* parameters, const char* reply) {
  GError* raw = nullptr;
  GVariantPtr result(g_dbus_connection_call_sync(connection, kService, kPath, kInterface, method, parameters,
                                                 G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                 &raw));
  GErrorPtr error(raw);
  if (!result) return Error{error_text(error)};
  return result;
}

// Servers that read the body as markup would otherwise swallow "<" and "&" of a mail's text.
bool reads_body_markup(GDBusConnection* connection) {
  auto capabilities = call(connection, "GetCapabilities", nullptr, "(as)");
  // Without an answer the body goes out unescaped; the toast is still attempted.
  if (!capabilities.ok()) return false;
  GVariantPtr list(g_variant_get_child_value(capabilities.value().get(), 0));
  gsize count = 0;
  const char** names = g_variant_get_strv(list.get(), &count);
  bool markup = false;
  for (gsize i = 0; i < count; ++i) markup = markup || g_str_equal(names[i], "body-markup");
  // Frees the array alone: the strings belong to `list`.
  g_free(names);
  return markup;
}

// One toast with its own connection. The callbacks hold a bare `this`, so the object must stay at
// its address and detach them before its members go. m_context is declared before m_connection and
// so is destroyed after it.
class FreedesktopToast final : public ShownToast {
 public:
  FreedesktopToast(ContextPtr context, GObjectPtr<GDBusConnection> connection)
      : m_context(std::move(context)), m_connection(std::move(connection)) {
    // Signals are delivered in the context that is the thread default when subscribing, so it has
    // to be pushed again here.
    const ThreadDefault here(m_context.get());
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_connection.get(), kService, kInterface, nullptr,
                                                                 kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                 &FreedesktopToast::on_signal, this, nullptr));
    // Owner changes are announced by the bus itself; the kService argument limits them to the
    // notification service's name.
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
        m_connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kService, G_DBUS_SIGNAL_FLAGS_NONE, &FreedesktopToast::on_owner_changed, this, nullptr));
    m_closed = g_signal_connect(m_connection.get(), "closed", G_CALLBACK(&FreedesktopToast::on_closed), this);
  }

  ~FreedesktopToast() override {
    // Callbacks are detached first, so none reaches a toast being destroyed. Closing and releasing
    // the connection can leave work in the context; the non-blocking loop runs it while the
    // context still exists.
    for (auto id : m_subscriptions) g_dbus_connection_signal_unsubscribe(m_connection.get(), id);
    g_signal_handler_disconnect(m_connection.get(), m_closed);
    g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
    m_connection.reset();
    while (g_main_context_iteration(m_context.get(), FALSE)) {
    }
  }

  // Shows the toast; the signals subscribed before it are held in the context until `wait` runs it.
  Result<void> show(const Toast& toast) {
    std::string body = toast.body;
    // Escaped only where markup is parsed, since other servers would show the entities literally.
    // The assignment copies the text before the temporary frees it.
    if (reads_body_markup(m_connection.get())) body = GCharPtr(g_markup_escape_text(body.c_str(), -1)).get();
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (toast.app_id)
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(toast.app_id->c_str()));
    // Pairs of key and label, ended by null; on_signal recognises a click by this key.
    const char* actions[] = {"default", "", nullptr};
    auto reply = call(m_connection.get(), "Notify",
                      g_variant_new("(susss^asa{sv}i)", toast.app_name.c_str(), 0u, "", toast.summary.c_str(),
                                    body.c_str(), actions, &hints, -1),
                      "(u)");
    if (!reply.ok()) return reply.release_error();
    // Signals that arrived during the call are dispatched later, in wait(), so on_signal compares
    // them with the real id and not with 0.
    g_variant_get(reply.value().get(), "(u)", &m_id);
    return {};
  }

  // Returns at once if an answer is already recorded; otherwise sleeps in the context, without a
  // time limit, until a callback records one.
  ToastResponse wait() override {
    const ThreadDefault here(m_context.get());
    while (!m_response) g_main_context_iteration(m_context.get(), TRUE);
    return *m_response;
  }

 private:
  void answer(ToastResponse response) {
    // The first answer stands: a NotificationClosed that follows a click must not turn Clicked
    // into Other.
    if (!m_response) m_response = response;
  }

  // Called from GLib's C code, which no exception may cross. The parameter types are tested before
  // unpacking because g_variant_get requires a matching format.
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant* parameters, gpointer self) noexcept {
    auto* toast = static_cast<FreedesktopToast*>(self);
    if (g_str_equal(signal, "ActionInvoked") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      // The subscription does not filter by toast, so the signal may concern another one.
      if (id != toast->m_id) return;
      const bool clicked = action[0] == '\0' || g_str_equal(action, "default");
      toast->answer(clicked ? ToastResponse::Clicked : ToastResponse::Other);
    } else if (g_str_equal(signal, "NotificationClosed") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      if (id == toast->m_id) toast->answer(ToastResponse::Other);
    }
  }

  // The server that showed the toast left: nobody will answer it.
  static void on_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, gpointer self) noexcept {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty old owner means the service has just appeared, as when the Notify call started it,
    // and the wait goes on. From ":1.5" to "" or to ":1.9" the server that showed the toast has
    // lost the name, which ends the wait.
    if (old_owner[0] != '\0') static_cast<FreedesktopToast*>(self)->answer(ToastResponse::Gone);
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) noexcept {
    static_cast<FreedesktopToast*>(self)->answer(ToastResponse::Gone);
  }

  ContextPtr m_context;
  GObjectPtr<GDBusConnection> m_connection;
  std::vector<guint> m_subscriptions;
  gulong m_closed = 0;
  guint32 m_id = 0;  // the server's id of the toast; 0 until shown
  std::optional<ToastResponse> m_response;
};

}  // namespace

Result<std::unique_ptr<ShownToast>> FreedesktopNotifications::show(const Toast& toast) {
  ContextPtr context(g_main_context_new());
  auto connection = [&] {
    const ThreadDefault here(context.get());
    return connect_session_bus();
  }();
  if (!connection.ok()) return connection.release_error();
  auto shown = std::make_unique<FreedesktopToast>(std::move(context), connection.release_value());
  // On failure the toast is destroyed on return, which closes its connection.
  VELMO_TRY(shown->show(toast));
  return std::unique_ptr<ShownToast>(std::move(shown));
}

bool notification_server_answers() {
  ContextPtr context(g_main_context_new());
  const ThreadDefault here(context.get());
  auto connection = connect_session_bus();
  if (!connection.ok()) return false;
  // A reply of the right shape is enough; its contents are not read.
  const bool answered = call(connection.value().get(), "GetServerInformation", nullptr, "(ssss)").ok();
  // Same order as in the toast's destructor: close, release, then drain while the context still
  // exists.
  g_dbus_connection_close_sync(connection.value().get(), nullptr, nullptr);
  connection.value().reset();
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  return answered;
}

}  // namespace velmo::notifications
