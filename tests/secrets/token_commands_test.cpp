/*
 * Runs the token commands against stores built by store_on and checks the answers, the error texts
 * and the keys left in the backend. Writing a token also lists its account in the index under
 * "accounts", and clearing a whole account takes it out again. FakeBackend supplies the call
 * record and the scripted failures; the wiping test uses MemoryBackend instead, because the fake
 * keeps plain strings. A store built on null is not ready and prints a line at its first use, so
 * such calls go through quietly().
 */
#include "secrets/token_commands.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <functional>

#include "secrets/fake_backend.hpp"
#include "secrets/memory_backend.hpp"
#include "secrets/secret_store.hpp"
#include "support/wipe_watch.hpp"

namespace {

using velmo::Error;
using velmo::Json;
using velmo::Result;
using velmo::SecretString;
using velmo::secrets::SecretBackend;
using velmo::secrets::SecretStore;
using velmo::secrets::TokenKind;
using velmo::testing::FakeBackend;

std::string error_of(const Result<Json>& result) {
  return result.ok() ? "(ok)" : result.error().message;
}

// Quiets the "no OS keyring" line of a store that is not ready.
template <class F>
auto quietly(F&& f) {
  ::testing::internal::CaptureStderr();
  // The store prints the line during its start-up only, so its first use has to happen inside f.
  // Captures cannot nest: f must not start one itself.
  auto result = f();
  (void)::testing::internal::GetCapturedStderr();
  return result;
}

TEST(TokenKind, DecodesTheTwoNamesInEitherForm) {
  struct Case {
    const char* json;
    std::optional<TokenKind> kind;
  };
  // A kind is a bare name, or an object with that name as its only key and null as its value. The
  // rejected texts are valid JSON too, so the refusal comes from parse_token_kind and not from the
  // parser.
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
    const char* error;  // nullptr: accepted
  };
  // Both limits are inclusive: an id of 128 characters and a value of 4096 pass, one more of
  // either fails. With both arguments bad, the account's error is the one reported.
  const Case cases[] = {
      {std::string(128, 'a'), "t", nullptr},
      {"a", std::string(4096, 'v'), nullptr},
      {std::string(129, 'a'), "t", "invalid account id"},
      {"", "t", "invalid account id"},
      {"a.b", "t", "invalid account id"},
      {"a b", "t", "invalid account id"},
      {"a b", "", "invalid account id"},
      {"a", std::string(4097, 'v'), "invalid token"},
      {"a", "", "invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.substr(0, 10) + " / " + std::to_string(c.value.size()));
    const auto checked = velmo::secrets::check_token_arguments(c.account, SecretString(c.value));
    EXPECT_EQ(checked.ok() ? "(ok)" : checked.error().message, c.error ? c.error : "(ok)");
  }
}

TEST(StoreToken, WritesTheKindsKeyAndListsTheAccount) {
  auto backend = std::make_shared<FakeBackend>();
  auto store = velmo::testing::store_on(backend);
  ASSERT_TRUE(velmo::secrets::write_account_token(*store, "acc", TokenKind::Refresh, SecretString("r")).ok());
  ASSERT_TRUE(velmo::secrets::write_account_token(*store, "acc", TokenKind::Session, SecretString("s")).ok());
  // Comparing the whole map also catches stray keys. The second write for acc must not list it
  // twice.
  EXPECT_EQ(backend->values,
            (std::map<std::string, std::string>{
                {"accounts", R"(["acc"])"}, {"account.acc.refresh", "r"}, {"account.acc.session", "s"}}));
  // Five listed accounts fill the index, so the sixth, f, is refused. The change made directly in
  // the backend takes effect because the index is read again for this write.
  backend->values["accounts"] = R"(["a","b","c","d","e"])";
  EXPECT_EQ(velmo::secrets::write_account_token(*store, "f", TokenKind::Session, SecretString("s")).error().message,
            "too-many-accounts");
  auto not_ready = velmo::testing::store_on(nullptr);
  const auto refused = quietly(
      [&] { return velmo::secrets::write_account_token(*not_ready, "acc", TokenKind::Session, SecretString("s")); });
  EXPECT_EQ(refused.error().message, "secret storage is not ready");
}

TEST(GetToken, AnswersTheSessionTokenAndNeverARefreshToken) {
  auto backend = std::make_shared<FakeBackend>();
  backend->values = {{"account.a.session", "session-token"}, {"account.a.refresh", "refresh-token"}};
  auto store = velmo::testing::store_on(backend);
  EXPECT_EQ(velmo::secrets::get_token(*store, "a", TokenKind::Session).value(), Json("session-token"));
  // An absent token is a null answer, not an error; a backend that fails to read, as further down,
  // is an error.
  EXPECT_TRUE(velmo::secrets::get_token(*store, "b", TokenKind::Session).value().is_null());
  // The id is checked before the kind, so a bad id hides the refusal of refresh tokens.
  EXPECT_EQ(error_of(velmo::secrets::get_token(*store, "a b", TokenKind::Refresh)), "invalid account id");
  EXPECT_EQ(error_of(velmo::secrets::get_token(*store, "a", TokenKind::Refresh)),
            "refresh tokens never leave the native side");
  backend->fail_get.insert("account.a.session");
  EXPECT_EQ(error_of(velmo::secrets::get_token(*store, "a", TokenKind::Session)),
            "backend cannot read account.a.session");
  auto not_ready = velmo::testing::store_on(nullptr);
  EXPECT_EQ(error_of(quietly([&] { return velmo::secrets::get_token(*not_ready, "a", TokenKind::Session); })),
            "secret storage is not ready");
}

// An account's secrets as sign-out finds them.
class ClearAccountToken : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->values = {{"accounts", R"(["acc","other"])"},
                       {"account.acc.refresh", "r"},
                       {"account.acc.session", "s"},
                       {"account.acc.cache-key", "k"}};
  }
  std::string clear(std::optional<TokenKind> kind, std::string_view account = "acc") {
    auto cleared = quietly([&] { return velmo::secrets::clear_account_token(*store, account, kind); });
    return cleared.ok() ? "(ok)" : cleared.error().message;
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<SecretStore> store = velmo::testing::store_on(backend);
};

TEST_F(ClearAccountToken, AKindDeletesOnlyThatToken) {
  EXPECT_EQ(clear(TokenKind::Refresh), "(ok)");
  EXPECT_EQ(backend->values,
            (std::map<std::string, std::string>{
                {"accounts", R"(["acc","other"])"}, {"account.acc.session", "s"}, {"account.acc.cache-key", "k"}}));
}

TEST_F(ClearAccountToken, WithoutAKindRemovesTheSecretsAndThenTheIndexEntry) {
  EXPECT_EQ(clear(std::nullopt), "(ok)");
  EXPECT_EQ(backend->values, (std::map<std::string, std::string>{{"accounts", R"(["other"])"}}));
  const auto calls = backend->calls();
  ASSERT_FALSE(calls.empty());
  // Saving the index last keeps the account listed until its secrets are gone, so an interrupted
  // sign-out can be repeated.
  EXPECT_EQ(calls.back(), "set accounts");

  // Signing out an account that is no longer listed succeeds and leaves the index unwritten.
  backend->values = {{"accounts", R"(["other"])"}};
  backend->clear_calls();
  EXPECT_EQ(clear(std::nullopt), "(ok)");
  for (const auto& call : backend->calls()) EXPECT_NE(call, "set accounts");
}

TEST_F(ClearAccountToken, AFailingStepStopsTheOnesAfterIt) {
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
    SetUp();
    backend->fail_get.clear();
    backend->fail_set.clear();
    backend->fail_remove.clear();
    // A fresh store for each row, since the first row replaces it with one that is not ready;
    // arrange() must come after this reset.
    store = velmo::testing::store_on(backend);
    c.arrange();
    EXPECT_EQ(clear(std::nullopt), c.error);
  }
  EXPECT_EQ(clear(std::nullopt, "../acc"), "invalid account id");
  EXPECT_EQ(clear(TokenKind::Session, "../acc"), "invalid account id");
}

// A token's bytes reach the heap only as zeros on its whole way through the store: the memory
// backend and the sign-out that removes it.
TEST(TokenCommands, TokensAreWipedOnTheirWayThrough) {
  // At 39 characters each, the markers exceed the inline buffer of the common std::string
  // implementations, so a careless copy would land on the heap, where the watch can see it.
  constexpr std::string_view kSession = "session-token-marker-81f0c3d2a4b5e6f7a8";
  constexpr std::string_view kRefresh = "refresh-token-marker-3e2d1c0b9a8f7e6d5c";
  for (const auto& [kind, marker] :
       {std::pair{TokenKind::Session, kSession}, std::pair{TokenKind::Refresh, kRefresh}}) {
    SCOPED_TRACE(marker);
    auto store = velmo::testing::store_on(std::make_shared<velmo::secrets::MemoryBackend>());
    // Armed before the token's SecretString is made, so that its first copy is watched too.
    velmo::testing::arm_wipe_watch(marker);
    ASSERT_TRUE(velmo::secrets::write_account_token(*store, "acc", kind, SecretString(marker)).ok());
    ASSERT_TRUE(velmo::secrets::clear_account_token(*store, "acc", std::nullopt).ok());
    // Destroys the store and, with it, the last reference to the backend, so memory freed at that
    // point is covered before the watch is disarmed.
    store.reset();
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
  }
}

}  // namespace
