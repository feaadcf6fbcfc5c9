/*
 * Checks the keyring-backed secret storage against a live session bus, which offers either a
 * Secret Service or none. Each test asks for one of the two and skips itself on the other, so a
 * single run covers part of them. What the tests share is the content of the keyring, not C++
 * state, so those that expect an absent key also clean up after themselves. The locking test
 * leaves the default collection locked with its items inside, so tests that need an open keyring
 * have to run before it on the same bus.
 */
#include "secrets/keyring_backend.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>

#include "secrets/secret_store.hpp"
#include "support/temp_dir.hpp"

// Runs under with_session_bus.sh, which says in VELMO_TEST_BUS what the bus offers.
namespace {

using velmo::secrets::keyring_backend;
using velmo::secrets::KeyringSettings;
using namespace std::chrono_literals;

// Passed to the backend and also the yardstick for the elapsed-time checks below.
constexpr auto kTimeout = 3000ms;

KeyringSettings settings() {
  return {"io.velmomail.desktop.test", kTimeout};
}

// An unset variable matches no mode, so running the binary without the script skips these tests
// instead of touching the keyring of whoever runs it.
bool bus_is(std::string_view mode) {
  const char* value = std::getenv("VELMO_TEST_BUS");
  return value != nullptr && mode == value;
}

// A macro because GTEST_SKIP returns from the enclosing function: inside a helper it would end the
// helper and the test body would go on. `mode` must be a string literal, as it is joined to its
// neighbours.
#define VELMO_NEEDS_BUS(mode) \
  if (!bus_is(mode)) GTEST_SKIP() << "needs the " mode " bus of with_session_bus.sh"

TEST(Keyring, StoresReadsAndDeletesEachKeyApart) {
  VELMO_NEEDS_BUS("keyring");
  auto opened = keyring_backend(settings());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto& keyring = *opened.value();

  // An absent key is a success holding an empty optional, not an error, and deleting it succeeds
  // too.
  auto absent = keyring.get("account.a.session");
  ASSERT_TRUE(absent.ok()) << absent.error().message;
  EXPECT_FALSE(absent.value().has_value());
  EXPECT_TRUE(keyring.remove("account.a.session").ok());

  ASSERT_TRUE(keyring.set("account.a.session", "first").ok());
  // Replaces "first"; the non-ASCII text has to come back byte for byte.
  ASSERT_TRUE(keyring.set("account.a.session", "päss ✓ second").ok());
  ASSERT_TRUE(keyring.set("account.b.session", "other").ok());
  EXPECT_EQ(keyring.get("account.a.session").value()->view(), "päss ✓ second");
  EXPECT_EQ(keyring.get("account.b.session").value()->view(), "other");

  ASSERT_TRUE(keyring.remove("account.a.session").ok());
  // A second removal still succeeds, so callers need no existence check. Key b staying readable
  // shows that the removal matched one key.
  EXPECT_TRUE(keyring.remove("account.a.session").ok());
  EXPECT_FALSE(keyring.get("account.a.session").value().has_value());
  EXPECT_EQ(keyring.get("account.b.session").value()->view(), "other");

  // Another application's item under the same user is not ours.
  auto other_app = keyring_backend({"io.example.other", kTimeout});
  ASSERT_TRUE(other_app.ok());
  EXPECT_FALSE(other_app.value()->get("account.b.session").value().has_value());
  ASSERT_TRUE(keyring.remove("account.b.session").ok());
}

// Opens twice around a stored value: a probe that wrote its key would leave a value after the
// first opening, and one that wrote or deleted it would change the value seen after the second.
TEST(Keyring, TheProbeOnlyReads) {
  VELMO_NEEDS_BUS("keyring");
  auto first = keyring_backend(settings());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE(first.value()->get("probe").value().has_value());  // the probe wrote nothing
  ASSERT_TRUE(first.value()->set("probe", "left by someone").ok());
  auto again = keyring_backend(settings());
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value()->get("probe").value()->view(), "left by someone");
  ASSERT_TRUE(again.value()->remove("probe").ok());
}

TEST(Keyring, TheStoreStartsOnItAndMarksTheInstallation) {
  VELMO_NEEDS_BUS("keyring");
  velmo::testing::TempDir temp;
  // The folder has no marker yet, so this start takes the first-run path: purge, write
  // `installed`, then report an empty account list.
  velmo::secrets::SecretStore store(temp.path(), [] { return keyring_backend(settings()); });
  const auto status = velmo::to_compact_json(velmo::secrets::init_secret_storage(store));
  EXPECT_EQ(status, R"({"state":"ready","mode":"keyring","accounts":[]})");
  EXPECT_TRUE(std::filesystem::exists(temp / "installed"));
}

// Locks the default collection the way a screen lock or a logout would.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // A missing alias gives null without setting the error, so the message copes with both cases.
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  // The list borrows the collection: g_list_free releases the list nodes, and the reference is
  // dropped separately.
  GList* objects = g_list_append(nullptr, collection);
  const int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  // Checked after the references are dropped, because a failing ASSERT returns at once.
  ASSERT_GT(locked, 0) << (error ? error->message : "nothing locked");
}

// A locked item may hold the value: reading it must fail, never answer "absent".
TEST(KeyringLocked, ALockedItemIsAnErrorAndNothingWaitsForAPrompt) {
  VELMO_NEEDS_BUS("keyring");
  auto opened = keyring_backend(settings());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto& keyring = *opened.value();
  ASSERT_TRUE(keyring.set("account.a.cache-key", "0123").ok());
  // Gives the reopening below a locked item to meet under this key.
  ASSERT_TRUE(keyring.set("probe", "p").ok());
  lock_default_collection();

  const auto started = std::chrono::steady_clock::now();
  auto read = keyring.get("account.a.cache-key");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "the keyring is locked");
  EXPECT_FALSE(keyring.remove("account.a.cache-key").ok());
  EXPECT_FALSE(keyring.set("account.a.cache-key", "4567").ok());  // an unlock prompt nobody answers
  auto probe = keyring_backend(settings());
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().message, "the keyring is locked");
  // One get, one remove, one set and one opening, at up to 3000 ms each, make 12000 ms; waiting
  // for a person to answer a prompt would overrun that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4 * kTimeout);
}

TEST(NoKeyring, TheProbeFailsInTimeAndTheStoreNeedsAChoice) {
  VELMO_NEEDS_BUS("none");
  const auto started = std::chrono::steady_clock::now();
  auto opened = keyring_backend(settings());
  // A missing service has to show up as an error early, not by waiting the timeout out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kTimeout);
  ASSERT_FALSE(opened.ok());
  const std::string reason = opened.error().message;
  EXPECT_FALSE(reason.empty());

  velmo::testing::TempDir temp;
  // The store opens the keyring again by itself and has to arrive at the same reason as the direct
  // call above.
  velmo::secrets::SecretStore store(temp.path(), [] { return keyring_backend(settings()); });
  ::testing::internal::CaptureStderr();
  const auto status = velmo::secrets::init_secret_storage(store);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no OS keyring: " + reason + "\n");
  EXPECT_EQ(velmo::to_compact_json(status),
            velmo::to_compact_json(velmo::OrderedJson{{"state", "needs-choice"}, {"reason", reason}}));
  EXPECT_FALSE(std::filesystem::exists(temp / "installed"));
}

// Drops every method call that reaches this connection: a Secret Service that hangs.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) noexcept {
  // A filter owns the message it is given, hence the unref before returning null. Replies are let
  // through, so this connection's own RequestName call still gets its answer.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST(NoKeyring, AServiceThatNeverAnswersTimesOut) {
  VELMO_NEEDS_BUS("none");
  GError* error = nullptr;
  // A connection of its own, not the shared one from g_bus_get, plays the service, so it can be
  // filtered and closed without affecting other users of the bus.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* hung =
      g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"), flags, nullptr, nullptr, &error);
  ASSERT_NE(hung, nullptr) << error->message;
  // Installed before the name is requested, so no call to the name can arrive unfiltered.
  g_dbus_connection_add_filter(hung, drop_calls, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      hung, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;
  g_variant_unref(owned);

  constexpr auto kShort = 1000ms;
  const auto started = std::chrono::steady_clock::now();
  auto opened = keyring_backend({"io.velmomail.desktop.test", kShort});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "the Secret Service did not answer in time");
  // The lower bound shows that the opening really waited for the silent owner instead of failing
  // early for another reason.
  EXPECT_GE(took, kShort);
  EXPECT_LT(took, 3 * kShort);

  // Closing gives up the bus name, so later tests on this bus find no owner again.
  g_dbus_connection_close_sync(hung, nullptr, nullptr);
  g_object_unref(hung);
}

}  // namespace
