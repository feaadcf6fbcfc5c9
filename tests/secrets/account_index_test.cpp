/*
 * Checks the list of account ids kept as a JSON array under the key "accounts", and the rule that
 * ties it to the account secrets: an id is listed before its first secret is written. The tests
 * run on a fake backend that holds values in memory, records calls in order and fails on chosen
 * keys. They cover reading and saving the list, storing a secret with its cap of five accounts,
 * failures at each step, two threads storing at once, and deleting an account's secrets.
 */
#include "secrets/account_index.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <thread>

#include "secrets/fake_backend.hpp"
#include "secrets/secret_store.hpp"

namespace {

using velmo::Error;
using velmo::Result;
using velmo::secrets::AccountIndex;
using velmo::secrets::SecretBackend;
using velmo::secrets::SecretStore;
using velmo::testing::FakeBackend;

TEST(AccountIndex, ReadsOnlyValidIdsInByteOrderOnce) {
  struct Case {
    const char* stored;  // nullptr: the key is absent
    AccountIndex expected;
  };
  // An invalid id or a duplicate is dropped by itself, but an element that is not a string empties
  // the whole list: ["a",1] gives nothing, not "a". Text after the array does the same, while
  // surrounding whitespace is accepted. Byte order puts "-" (45) before "0" (48), "A" (65), "_"
  // (95) and "z" (122).
  const Case cases[] = {
      {nullptr, {}},
      {R"(["b","a","b","has space"])", {"a", "b"}},
      {R"(["zeta","_mid","Alpha","0","-x"])", {"-x", "0", "Alpha", "_mid", "zeta"}},
      {R"(["ab","a"])", {"a", "ab"}},
      {" \t\r\n[\"a\"] \n", {"a"}},
      {R"(["a","b","c","d","e","f","g"])", {"a", "b", "c", "d", "e", "f", "g"}},  // never shortened
      {R"({"a":"b"})", {}},
      {R"([1])", {}},
      {R"(["a",1])", {}},
      {"", {}},
      {R"(["a"] ["b"])", {}},
      {R"(["a"],)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    FakeBackend backend;
    if (c.stored) backend.values["accounts"] = c.stored;
    auto index = velmo::secrets::read_account_index(backend);
    // Malformed text is a successful read of an empty list; an error is kept for a backend that
    // fails.
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index.value(), c.expected);
  }
}

// The same failure gives an error from read_account_index and an empty list from
// load_account_index. Code that goes on to save the list needs the first, or it would overwrite
// ids it could not see.
TEST(AccountIndex, AFailedReadIsAnErrorExceptForTheShowingLoad) {
  FakeBackend backend;
  backend.values["accounts"] = R"(["a"])";
  backend.fail_get.insert("accounts");
  EXPECT_FALSE(velmo::secrets::read_account_index(backend).ok());
  EXPECT_TRUE(velmo::secrets::load_account_index(backend).empty());
}

TEST(AccountIndex, SavesACompactArray) {
  FakeBackend backend;
  ASSERT_TRUE(velmo::secrets::save_account_index(backend, {}).ok());
  EXPECT_EQ(backend.values["accounts"], "[]");
  ASSERT_TRUE(velmo::secrets::save_account_index(backend, {"A-1", "b_2"}).ok());
  EXPECT_EQ(backend.values["accounts"], R"(["A-1","b_2"])");
}

// Listing first means that a failure between the two writes leaves an id without a secret, not a
// secret under an id that nobody lists.
TEST(StoreAccountSecret, ListsTheAccountBeforeWritingItsSecret) {
  auto backend = std::make_shared<FakeBackend>();
  backend->values["accounts"] = R"(["b","b","bad id"])";
  auto store = velmo::testing::store_on(backend);
  ASSERT_TRUE(velmo::secrets::store_account_secret(*store, "a", "account.a.session", "token").ok());
  // Adding "a" also tidies what was stored: the second "b" and "bad id" are gone, because the list
  // is saved from the ids that were read as valid.
  EXPECT_EQ(backend->values["accounts"], R"(["a","b"])");
  EXPECT_EQ(backend->values["account.a.session"], "token");
  const std::vector<std::string> order = {"get accounts", "set accounts", "set account.a.session"};
  EXPECT_EQ(backend->calls(), order);

  backend->clear_calls();  // already listed: the index is not rewritten
  ASSERT_TRUE(velmo::secrets::store_account_secret(*store, "a", "account.a.refresh", "r").ok());
  const std::vector<std::string> listed = {"get accounts", "set account.a.refresh"};
  EXPECT_EQ(backend->calls(), listed);
}

TEST(StoreAccountSecret, AddsAtMostFiveAccounts) {
  struct Case {
    const char* stored;
    const char* account;
    bool ok;
  };
  // The cap applies to adding an id, not to the length found. Four ids plus "e" makes five and
  // passes; with five or seven listed, an id already among them still passes and a new one is
  // refused.
  const Case cases[] = {
      {R"(["a","b","c","d"])", "e", true},
      {R"(["a","b","c","d","e"])", "c", true},
      {R"(["a","b","c","d","e"])", "f", false},
      {R"(["a","b","c","d","e","f","g"])", "g", true},
      {R"(["a","b","c","d","e","f","g"])", "h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " + " + c.account);
    auto backend = std::make_shared<FakeBackend>();
    backend->values["accounts"] = c.stored;
    auto store = velmo::testing::store_on(backend);
    const std::string key = velmo::secrets::cache_key_key(c.account);
    auto stored = velmo::secrets::store_account_secret(*store, c.account, key, "k");
    EXPECT_EQ(stored.ok(), c.ok);
    // The remaining checks are for refusals: the list keeps its exact text and the secret is not
    // written.
    if (c.ok) continue;
    EXPECT_EQ(stored.error().message, "too-many-accounts");
    EXPECT_EQ(backend->values["accounts"], c.stored);
    // Uses count because operator[] would insert the missing key while looking for it.
    EXPECT_EQ(backend->values.count(key), 0u);
  }
}

// Each block has its own backend and breaks one step: reading the list, saving it, then writing
// the value. The first two expect the backend's own message to reach the caller.
TEST(StoreAccountSecret, FailuresStopBeforeTheValue) {
  {  // an unreadable index is not an empty one: nothing is rewritten
    auto backend = std::make_shared<FakeBackend>();
    backend->values["accounts"] = R"(["a","b"])";
    backend->fail_get.insert("accounts");
    auto store = velmo::testing::store_on(backend);
    auto stored = velmo::secrets::store_account_secret(*store, "c", "account.c.session", "t");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message, "backend cannot read accounts");
    EXPECT_EQ(backend->values["accounts"], R"(["a","b"])");
    EXPECT_EQ(backend->values.count("account.c.session"), 0u);
  }
  {  // the index cannot be saved: the value is not written
    auto backend = std::make_shared<FakeBackend>();
    // No list is stored here, so the read succeeds with no ids and the failure comes from saving
    // the new list.
    backend->fail_set.insert("accounts");
    auto store = velmo::testing::store_on(backend);
    auto stored = velmo::secrets::store_account_secret(*store, "c", "account.c.session", "t");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message, "backend cannot write accounts");
    EXPECT_EQ(backend->values.count("account.c.session"), 0u);
  }
  {  // the value cannot be written: the id stays listed
    auto backend = std::make_shared<FakeBackend>();
    backend->fail_set.insert("account.c.session");
    auto store = velmo::testing::store_on(backend);
    EXPECT_FALSE(velmo::secrets::store_account_secret(*store, "c", "account.c.session", "t").ok());
    // The list was saved before the value failed, and it is not rolled back. A later attempt finds
    // "c" listed and has just the value left to write.
    EXPECT_EQ(backend->values["accounts"], R"(["c"])");
  }
}

TEST(StoreAccountSecret, RefusesWhileNotReadyAndForInvalidIds) {
  int opened = 0;
  // A store without a backend, whose opener fails. The caller gets the general "not ready" message
  // and not the opener's "no keyring here".
  SecretStore not_ready(std::nullopt, [&]() -> Result<std::shared_ptr<SecretBackend>> {
    ++opened;
    return Error{"no keyring here"};
  });
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call so that anything the failed start-up prints stays
  // out of the test output.
  auto stored = velmo::secrets::store_account_secret(not_ready, "a", "account.a.session", "t");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message, "secret storage is not ready");
  EXPECT_EQ(opened, 1);  // the start-up ran first

  auto backend = std::make_shared<FakeBackend>();
  auto store = velmo::testing::store_on(backend);
  auto invalid = velmo::secrets::store_account_secret(*store, "a.b", "account.a.b.session", "t");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "invalid account id");
  // The id is refused before anything is written: neither the secret nor the list is there.
  EXPECT_TRUE(backend->values.empty());
}

// Two accounts stored at once both end up listed: loading, changing and saving the index is one
// step for each.
TEST(StoreAccountSecret, ConcurrentSignInsKeepBothIds) {
  auto backend = std::make_shared<FakeBackend>();
  // The delay widens the gap between reading and saving the list. If the two were not one step,
  // both threads could read an empty list and the later save would drop the other's id.
  backend->index_read_delay = std::chrono::milliseconds(50);
  auto store = velmo::testing::store_on(backend);
  std::thread first(
      [&] { EXPECT_TRUE(velmo::secrets::store_account_secret(*store, "a", "account.a.session", "1").ok()); });
  std::thread second(
      [&] { EXPECT_TRUE(velmo::secrets::store_account_secret(*store, "b", "account.b.session", "2").ok()); });
  // Both threads must have finished before the test reads the backend's values directly.
  first.join();
  second.join();
  EXPECT_EQ(backend->values["accounts"], R"(["a","b"])");
}

// The order is refresh, session, cache-key. With the session failing, the refresh value is already
// gone and the cache key is untouched, so a failed delete can leave an account partly removed.
TEST(DeleteAccountSecrets, DeletesTheThreeInOrderAndStopsAtTheFirstFailure) {
  FakeBackend backend;
  backend.values = {{"account.x.refresh", "r"}, {"account.x.session", "s"}, {"account.x.cache-key", "k"}};
  backend.fail_remove.insert("account.x.session");
  auto failed = velmo::secrets::delete_account_secrets(backend, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "backend cannot delete account.x.session");
  EXPECT_EQ(backend.values.count("account.x.refresh"), 0u);
  EXPECT_EQ(backend.values.count("account.x.cache-key"), 1u);

  backend.fail_remove.clear();
  backend.clear_calls();
  // The retry removes the refresh key again although the first run deleted it. Removing an absent
  // key succeeds, so a partial delete can be repeated until it is complete.
  ASSERT_TRUE(velmo::secrets::delete_account_secrets(backend, "x").ok());
  const std::vector<std::string> order = {"remove account.x.refresh", "remove account.x.session",
                                          "remove account.x.cache-key"};
  EXPECT_EQ(backend.calls(), order);
  EXPECT_TRUE(backend.values.empty());
  EXPECT_TRUE(velmo::secrets::delete_account_secrets(backend, "nobody").ok());
}

}  // namespace
