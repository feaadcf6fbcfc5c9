/*
 * Runs the store, get and clear token commands against in-memory backends, then checks the answer
 * and what remains in the backend, the handle table and the cache folder. Secrets sit under keys
 * of the form account.<id>.<kind>, and a JSON list of account ids sits under "accounts". A refresh
 * token enters through RefreshHandles, which gives out a handle that store_token later exchanges
 * for the token. The sign-out tests share a fixture with one seeded account, so each can compare
 * what was removed with what had to stay.
 */
#include "secrets/token_commands.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <fstream>

#include "api_proxy/refresh_handles.hpp"
#include "cache/caches.hpp"
#include "secrets/fake_backend.hpp"
#include "secrets/memory_backend.hpp"
#include "secrets/secret_store.hpp"
#include "support/temp_dir.hpp"
#include "support/wipe_watch.hpp"

namespace {

using velmo::Error;
using velmo::Json;
using velmo::Result;
using velmo::SecretString;
using velmo::api_proxy::RefreshHandles;
using velmo::secrets::SecretBackend;
using velmo::secrets::SecretStore;
using velmo::secrets::TokenKind;
using velmo::testing::FakeBackend;
namespace fs = std::filesystem;

// The "(ok)" marker lets one EXPECT_EQ cover success and failure alike, and a call that
// unexpectedly succeeds shows up as a readable mismatch.
std::string error_of(const Result<Json>& result) {
  return result.ok() ? "(ok)" : result.error().message;
}

// Quiets the "no OS keyring" line of a store that is not ready.
template <class F>
auto quietly(F&& f) {
  ::testing::internal::CaptureStderr();
  // Runs between the two capture calls and keeps the result in a local, so the capture is ended
  // before the caller sees the answer.
  auto result = f();
  (void)::testing::internal::GetCapturedStderr();
  return result;
}

// A kind is either a bare string or an object with exactly one key whose value is null. Another
// letter case, a non-null value, two keys or an empty container gives nullopt.
TEST(TokenKind, DecodesTheTwoNamesInEitherForm) {
  struct Case {
    const char* json;
    std::optional<TokenKind> kind;
  };
  const Case cases[] = {
      {R"("refresh")", TokenKind::Refresh},
      {R"("session")", TokenKind::Session},
      {R"({"refresh":null})", TokenKind::Refresh},
      {R"({"session":null})", TokenKind::Session},
      {R"("Refresh")", std::nullopt},
      {R"({"session":1})", std::nullopt},
      {R"({"session":null,"refresh":null})", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(velmo::secrets::parse_token_kind(Json::parse(c.json)), c.kind);
  }
}

TEST(StoreToken, ChecksTheAccountAndTheValueFirst) {
  struct Case {
    std::string account;
    std::string value;
    const char* error;  // nullptr: stored
  };
  // The rows sit on both sides of each limit: 128 account characters pass and 129 fail, 4096 value
  // bytes pass and 4097 fail. A dot, which also separates the parts of a backend key, is refused
  // in an account id.
  const Case cases[] = {
      {std::string(128, 'a'), "t", nullptr},
      {"a", std::string(4096, 'v'), nullptr},
      {std::string(129, 'a'), "t", "invalid account id"},
      {"", "t", "invalid account id"},
      {"a.b", "t", "invalid account id"},
      {"a b", "t", "invalid account id"},
      {"a", std::string(4097, 'v'), "invalid token"},
      {"a", "", "invalid token"},
  };
  // Both kinds must give the same errors. A failing refresh row passes plain text that was never
  // issued as a handle, yet expects the account or value message, so those checks have to run
  // before the handle is looked up.
  for (const auto kind : {TokenKind::Session, TokenKind::Refresh}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.account.substr(0, 10) + " / " + std::to_string(c.value.size()));
      auto backend = std::make_shared<velmo::secrets::MemoryBackend>();
      auto store = velmo::testing::store_on(backend);
      RefreshHandles handles;
      // For the refresh kind the value is a handle; a valid one is issued for the rows that must pass.
      std::string value = c.value;
      if (kind == TokenKind::Refresh && c.error == nullptr) value = handles.store(SecretString(c.value));
      auto stored = velmo::secrets::store_token(*store, handles, c.account, kind, SecretString(value));
      EXPECT_EQ(error_of(stored), c.error ? c.error : "(ok)");
      if (c.error) continue;
      EXPECT_TRUE(stored.value().is_null());
      const auto key =
          (kind == TokenKind::Refresh ? "account." + c.account + ".refresh" : "account." + c.account + ".session");
      // Compared with c.value rather than value: for the refresh kind the backend must hold the
      // token behind the handle, not the handle itself.
      EXPECT_EQ(backend->get(key).value()->view(), c.value);
    }
  }
}

TEST(StoreToken, TakesTheRefreshTokenFromItsHandleOnce) {
  auto backend = std::make_shared<FakeBackend>();
  auto store = velmo::testing::store_on(backend);
  RefreshHandles handles;
  const auto handle = handles.store(SecretString("the-refresh-token"));
  ASSERT_TRUE(velmo::secrets::store_token(*store, handles, "acc", TokenKind::Refresh, SecretString(handle)).ok());
  EXPECT_EQ(backend->values["account.acc.refresh"], "the-refresh-token");
  // Storing the first token of an account also enters its id in the index.
  EXPECT_EQ(backend->values["accounts"], R"(["acc"])");
  // A spent handle and one that was never issued get the same message, so the answer does not tell
  // them apart.
  for (const std::string& again : {handle, std::string("rth_0123456789abcdef0123456789abcdef")}) {
    EXPECT_EQ(error_of(velmo::secrets::store_token(*store, handles, "acc", TokenKind::Refresh, SecretString(again))),
              "a refresh token is stored by its handle");
  }
}

// The handle is taken before the store is tried, so a failure costs the caller the handle and a
// retry needs a new one. Checked for a store that is not ready and for a full account index.
TEST(StoreToken, AHandleIsUsedUpEvenWhenStoringFails) {
  RefreshHandles handles;
  auto not_ready = velmo::testing::store_on(nullptr);
  const auto handle = handles.store(SecretString("token"));
  auto stored = quietly([&] {
    return velmo::secrets::store_token(*not_ready, handles, "acc", TokenKind::Refresh, SecretString(handle));
  });
  EXPECT_EQ(error_of(stored), "secret storage is not ready");
  EXPECT_FALSE(handles.take(handle).has_value());

  auto backend = std::make_shared<FakeBackend>();
  // Five ids are already listed, so "f" would be the sixth and is turned away.
  backend->values["accounts"] = R"(["a","b","c","d","e"])";
  auto full = velmo::testing::store_on(backend);
  const auto second = handles.store(SecretString("token"));
  EXPECT_EQ(error_of(velmo::secrets::store_token(*full, handles, "f", TokenKind::Refresh, SecretString(second))),
            "too-many-accounts");
  EXPECT_FALSE(handles.take(second).has_value());
}

TEST(GetToken, AnswersTheSessionTokenAndNeverARefreshToken) {
  auto backend = std::make_shared<FakeBackend>();
  backend->values = {{"account.a.session", "session-token"}, {"account.a.refresh", "refresh-token"}};
  auto store = velmo::testing::store_on(backend);
  EXPECT_EQ(velmo::secrets::get_token(*store, "a", TokenKind::Session).value(), Json("session-token"));
  // A token that was never stored is a successful null, not an error.
  EXPECT_TRUE(velmo::secrets::get_token(*store, "b", TokenKind::Session).value().is_null());
  // The account check comes before the refusal of the refresh kind: with both wrong, the account
  // error is the one reported.
  EXPECT_EQ(error_of(velmo::secrets::get_token(*store, "a b", TokenKind::Refresh)), "invalid account id");
  EXPECT_EQ(error_of(velmo::secrets::get_token(*store, "a", TokenKind::Refresh)),
            "refresh tokens never leave the native side");
  // The value is still in the map, so a failed read must surface as an error and not look like the
  // null of a missing token.
  backend->fail_get.insert("account.a.session");
  EXPECT_EQ(error_of(velmo::secrets::get_token(*store, "a", TokenKind::Session)),
            "backend cannot read account.a.session");
  auto not_ready = velmo::testing::store_on(nullptr);
  EXPECT_EQ(error_of(quietly([&] { return velmo::secrets::get_token(*not_ready, "a", TokenKind::Session); })),
            "secret storage is not ready");
}

// An account's secrets and its database files, as sign-out finds them.
class SignOut : public ::testing::Test {
 protected:
  // Also called by hand in the loops below to restore files and values between rows. It replaces
  // the whole value map, but leaves the backend's failure sets and the store as they are.
  void SetUp() override {
    caches.folder = temp / "cache";
    fs::create_directories(*caches.folder);
    for (const char* suffix : {".db", ".db-wal", ".db-shm"})
      std::ofstream(*caches.folder / ("velmo-acc" + std::string(suffix))) << "x";
    // "other" is listed without secrets of its own; it is there to show that signing out "acc"
    // takes only one id from the index.
    backend->values = {{"accounts", R"(["acc","other"])"},
                       {"account.acc.refresh", "r"},
                       {"account.acc.session", "s"},
                       {"account.acc.cache-key", "k"}};
  }
  bool database_present() const { return fs::exists(*caches.folder / "velmo-acc.db"); }

  velmo::testing::TempDir temp;
  velmo::cache::Caches caches;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Built from backend, so it must stay declared after it: members are initialized in declaration
  // order.
  std::unique_ptr<SecretStore> store = velmo::testing::store_on(backend);
};

TEST_F(SignOut, AKindDeletesOnlyThatToken) {
  auto cleared = velmo::secrets::clear_token(&caches, *store, "acc", TokenKind::Refresh);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared.value().is_null());
  EXPECT_EQ(backend->values.count("account.acc.refresh"), 0u);
  EXPECT_EQ(backend->values.count("account.acc.session"), 1u);
  EXPECT_EQ(backend->values.count("account.acc.cache-key"), 1u);
  EXPECT_EQ(backend->values["accounts"], R"(["acc","other"])");
  EXPECT_TRUE(database_present());
}

TEST_F(SignOut, WithoutAKindRemovesSecretsIndexEntryAndDatabase) {
  ASSERT_TRUE(velmo::secrets::clear_token(&caches, *store, "acc", std::nullopt).ok());
  // Comparing the whole map also catches a leftover key that single lookups would miss, such as
  // the cache key.
  EXPECT_EQ(backend->values, (std::map<std::string, std::string>{{"accounts", R"(["other"])"}}));
  EXPECT_TRUE(fs::is_empty(*caches.folder));
}

// With "acc" missing from the index there is nothing to take out, so the index must not be
// rewritten. The database goes all the same.
TEST_F(SignOut, AnUnlistedAccountWritesNoIndexButLosesItsDatabase) {
  backend->values = {{"accounts", R"(["other"])"}};
  ASSERT_TRUE(velmo::secrets::clear_token(&caches, *store, "acc", std::nullopt).ok());
  for (const auto& call : backend->calls()) EXPECT_NE(call, "set accounts");
  EXPECT_FALSE(database_present());
}

// Each row breaks a different step of the secret removal, and the database must survive them all.
// It may therefore be deleted only after the secrets and the index are done.
TEST_F(SignOut, AFailedJobLeavesTheDatabase) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"not ready", [&] { store = velmo::testing::store_on(nullptr); }, "secret storage is not ready"},
      {"a secret cannot be deleted", [&] { backend->fail_remove.insert("account.acc.session"); },
       "backend cannot delete account.acc.session"},
      {"the index cannot be read", [&] { backend->fail_get.insert("accounts"); }, "backend cannot read accounts"},
      {"the index cannot be saved", [&] { backend->fail_set.insert("accounts"); }, "backend cannot write accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp restores only files and values, so the failure sets and the store are reset here as
    // well. arrange has to come last, because the first row swaps the store and the others fill a
    // failure set.
    SetUp();
    backend->fail_get.clear();
    backend->fail_set.clear();
    backend->fail_remove.clear();
    store = velmo::testing::store_on(backend);
    c.arrange();
    auto cleared = quietly([&] { return velmo::secrets::clear_token(&caches, *store, "acc", std::nullopt); });
    EXPECT_EQ(error_of(cleared), c.error);
    EXPECT_TRUE(database_present());
  }
  // The id becomes part of a file name, velmo-<id>.db, so one holding path characters has to be
  // refused.
  EXPECT_EQ(error_of(velmo::secrets::clear_token(&caches, *store, "../acc", std::nullopt)), "invalid account id");
}

// By the time the database is deleted the secrets are already gone, so a failure there must not
// turn the sign-out into an error. The answer stays null and the cause goes to stderr.
TEST_F(SignOut, ADatabaseThatCannotBeDeletedIsOnlyReported) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* cause;
  };
  const Case cases[] = {
      {"a file in the way",
       [&] {
         // A directory with something inside takes the file's place, which a plain file removal
         // cannot delete.
         fs::remove(*caches.folder / "velmo-acc.db");
         fs::create_directories(*caches.folder / "velmo-acc.db" / "inside");
       },
       "could not delete "},
      {"no local data folder", [&] { caches.folder.reset(); }, "no app data directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    ::testing::internal::CaptureStderr();
    auto cleared = velmo::secrets::clear_token(&caches, *store, "acc", std::nullopt);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(cleared.value().is_null());
    // rfind with position 0 matches only at the start of the text, which leaves the rest of the
    // line free to vary.
    EXPECT_EQ(errors.rfind(std::string("could not delete a signed-out account's cache: ") + c.cause, 0), 0u) << errors;
    // One newline means one report for the whole sign-out, not one for each of the account's
    // files.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
  }
}

// A null registry skips the file cleanup but not the removal of secrets.
TEST_F(SignOut, WithoutTheCacheRegistryOnlyTheSecretsGo) {
  ASSERT_TRUE(velmo::secrets::clear_token(nullptr, *store, "acc", std::nullopt).ok());
  EXPECT_EQ(backend->values.count("account.acc.session"), 0u);
  EXPECT_TRUE(database_present());
}

// A token's bytes reach the heap only as zeros on its whole way: the command's argument, the
// handle table, the memory backend, and the sign-out that removes it.
TEST(TokenCommands, TokensAreWipedOnTheirWayThrough) {
  // Both markers have 39 characters, more than common std::string implementations keep inline, so
  // copies of them really use the heap.
  constexpr std::string_view kSession = "session-token-marker-81f0c3d2a4b5e6f7a8";
  constexpr std::string_view kRefresh = "refresh-token-marker-3e2d1c0b9a8f7e6d5c";
  // One marker is watched per pass, while both tokens make the full trip each time.
  for (const auto marker : {kSession, kRefresh}) {
    SCOPED_TRACE(marker);
    RefreshHandles handles;
    auto store = velmo::testing::store_on(std::make_shared<velmo::secrets::MemoryBackend>());
    velmo::testing::arm_wipe_watch(marker);
    ASSERT_TRUE(velmo::secrets::store_token(*store, handles, "acc", TokenKind::Session, SecretString(kSession)).ok());
    const auto handle = handles.store(SecretString(kRefresh));
    ASSERT_TRUE(velmo::secrets::store_token(*store, handles, "acc", TokenKind::Refresh, SecretString(handle)).ok());
    ASSERT_TRUE(velmo::secrets::clear_token(nullptr, *store, "acc", std::nullopt).ok());
    // The store holds the last reference to the backend, so resetting it here brings the backend's
    // teardown under the watch too.
    store.reset();
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
  }
}

}  // namespace
