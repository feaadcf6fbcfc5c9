// The command layer through the real dispatcher: the orchestration of sign-out and of the refresh
// handle exchange, the depth bound on structured arguments, and secrets taken out of the payload.
#include "shell/command.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <fstream>

#include "api_proxy/api_proxy.hpp"
#include "cache/caches.hpp"
#include "secrets/fake_backend.hpp"
#include "secrets/memory_backend.hpp"
#include "support/command_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wipe_watch.hpp"

namespace {

using velmo::Json;
using velmo::SecretString;
using velmo::testing::FakeBackend;
namespace fs = std::filesystem;

// `depth` levels of arrays, [[...[]...]], built without copying (a copy recurses).
Json nested_json(std::size_t depth) {
  Json root = Json::array();
  Json* inner = &root;
  for (std::size_t level = 1; level < depth; ++level) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  return root;
}

// The secret store on a recording backend, the database registry over a folder holding an
// account's files, and the proxy's handle table.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    caches->folder = temp / "cache";
    fs::create_directories(*caches->folder);
    for (const char* suffix : {".db", ".db-wal", ".db-shm"})
      std::ofstream(*caches->folder / ("velmo-acc" + std::string(suffix))) << "x";
    backend->values = {{"accounts", R"(["acc","other"])"},
                       {"account.acc.refresh", "r"},
                       {"account.acc.session", "s"},
                       {"account.acc.cache-key", "k"}};
    t.states.manage(store);
    t.states.manage(caches);
    t.states.manage(proxy);
  }
  bool database_present() const { return fs::exists(*caches->folder / "velmo-acc.db"); }
  velmo::api_proxy::RefreshHandles& handles() { return proxy->refresh_handles; }

  velmo::testing::TempDir temp;
  velmo::testing::TestCommandEnv t;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<velmo::secrets::SecretStore> store = velmo::testing::store_on(backend);
  std::shared_ptr<velmo::cache::Caches> caches = std::make_shared<velmo::cache::Caches>();
  std::shared_ptr<velmo::api_proxy::ApiProxy> proxy = std::make_shared<velmo::api_proxy::ApiProxy>();
};

Json token_call(const std::string& account, const char* kind, const std::string& value) {
  return {{"accountId", account}, {"kind", kind}, {"value", value}};
}

TEST_F(Commands, ARefreshTokenIsStoredOnceThroughItsHandle) {
  const auto handle = handles().store(SecretString("the-refresh-token"));
  EXPECT_EQ(t.call("store_token", token_call("new", "refresh", handle)), "ok:null");
  EXPECT_EQ(backend->values["account.new.refresh"], "the-refresh-token");
  EXPECT_EQ(backend->values["accounts"], R"(["acc","new","other"])");
  for (const std::string& again : {handle, std::string("rth_0123456789abcdef0123456789abcdef")}) {
    SCOPED_TRACE(again);
    EXPECT_EQ(t.call("store_token", token_call("new", "refresh", again)),
              "err:a refresh token is stored by its handle");
  }
  // The session kind stores the value itself, handle-shaped or not.
  EXPECT_EQ(t.call("store_token", token_call("new", "session", handle)), "ok:null");
  EXPECT_EQ(backend->values["account.new.session"], handle);
}

TEST_F(Commands, TheChecksComeBeforeTheHandleAndTheHandleIsUsedUpByAFailedStore) {
  const auto handle = handles().store(SecretString("token"));
  EXPECT_EQ(t.call("store_token", token_call("a b", "refresh", handle)), "err:invalid account id");
  EXPECT_EQ(handles().size(), 1u);  // still there: nothing was exchanged

  backend->values["accounts"] = R"(["a","b","c","d","e"])";
  EXPECT_EQ(t.call("store_token", token_call("f", "refresh", handle)), "err:too-many-accounts");
  EXPECT_FALSE(handles().take(handle).has_value());
}

TEST_F(Commands, SignOutRemovesTheSecretsThenTheDatabase) {
  EXPECT_EQ(t.call("clear_token", {{"accountId", "acc"}, {"kind", "refresh"}}), "ok:null");
  EXPECT_TRUE(database_present());
  EXPECT_EQ(backend->values.count("account.acc.session"), 1u);

  EXPECT_EQ(t.call("clear_token", {{"accountId", "acc"}, {"kind", nullptr}}), "ok:null");
  EXPECT_EQ(backend->values, (std::map<std::string, std::string>{{"accounts", R"(["other"])"}}));
  EXPECT_TRUE(fs::is_empty(*caches->folder));
}

TEST_F(Commands, AFailedSignOutLeavesTheDatabase) {
  backend->fail_remove.insert("account.acc.session");
  EXPECT_EQ(t.call("clear_token", {{"accountId", "acc"}}), "err:backend cannot delete account.acc.session");
  EXPECT_TRUE(database_present());
  EXPECT_EQ(t.call("clear_token", {{"accountId", "../acc"}}), "err:invalid account id");
}

TEST_F(Commands, ADatabaseThatCannotBeDeletedIsOnlyReported) {
  fs::remove(*caches->folder / "velmo-acc.db");
  fs::create_directories(*caches->folder / "velmo-acc.db" / "inside");
  ::testing::internal::CaptureStderr();
  const auto answer = t.call("clear_token", {{"accountId", "acc"}});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "ok:null");
  EXPECT_EQ(backend->values.count("account.acc.session"), 0u);
  EXPECT_EQ(errors.rfind("could not delete a signed-out account's cache: could not delete ", 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
}

TEST(SignOut, WithoutTheDatabaseRegistryOnlyTheSecretsGo) {
  velmo::testing::TestCommandEnv t;
  auto backend = std::make_shared<FakeBackend>();
  backend->values = {{"accounts", R"(["acc"])"}, {"account.acc.session", "s"}};
  t.states.manage(std::shared_ptr<velmo::secrets::SecretStore>(velmo::testing::store_on(backend)));
  EXPECT_EQ(t.call("clear_token", {{"accountId", "acc"}}), "ok:null");
  EXPECT_EQ(backend->values, (std::map<std::string, std::string>{{"accounts", "[]"}}));
}

// The writers walk their values recursively: a value nested far deeper than the bound must be
// refused at decoding, with the process alive; one at the bound still goes through.
TEST_F(Commands, DeeplyNestedArgumentsAreRefusedWhereTheyAreDecoded) {
  struct Case {
    const char* command;
    const char* key;
    std::function<Json(Json)> argument;  // the argument under `key`, holding the given value
    std::size_t wrapping;                // levels the argument adds around the value
  };
  const Case cases[] = {
      {"cache_queries_save", "put",
       [](Json v) {
         return Json::array({{{"key", "k"}, {"value", std::move(v)}}});
       },
       2},
      {"outbox_intents_save", "intents",
       [](Json v) {
         return Json::array({{{"opId", "op-1"},
                              {"type", "archive"},
                              {"entityId", "m1"},
                              {"asOf", nullptr},
                              {"payload", std::move(v)},
                              {"createdAt", 1}}});
       },
       2},
      {"outbox_send_put", "send",
       [](Json v) {
         return Json{{"opId", "op-1"}, {"kind", "new"}, {"payload", std::move(v)}, {"files", Json::array()}};
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto payload = [&](std::size_t depth) {
      Json args = {{"accountId", "acc"}, {"remove", Json::array()}};
      args[c.key] = c.argument(nested_json(depth));
      return args;
    };
    EXPECT_EQ(t.call(c.command, payload(100'000)), std::string("err:invalid args `") + c.key + "` for command `" +
                                                       c.command + "`: nested deeper than 256 levels");
    const auto at_bound = t.call(c.command, payload(velmo::kMaxJsonDepth - c.wrapping));
    EXPECT_EQ(at_bound, "err:the account's cache is not open");
  }
}

// The decoded secret is the only copy: the payload's string is wiped before it is released.
TEST(SecretArguments, NoUnwipedCopyOfATokenOrPassphraseIsLeft) {
  constexpr std::string_view kToken = "token-marker-5b1e0c9d8a7f6e5d4c3b2a19";
  constexpr std::string_view kPassphrase = "passphrase-marker-0a9b8c7d6e5f4a3b2c1d";
  {
    velmo::testing::TestCommandEnv t;
    t.states.manage(std::shared_ptr<velmo::secrets::SecretStore>(
        velmo::testing::store_on(std::make_shared<velmo::secrets::MemoryBackend>())));
    Json payload = token_call("acc", "session", std::string(kToken));  // the test's own copies go first
    velmo::testing::arm_wipe_watch(kToken);
    EXPECT_EQ(t.call("store_token", std::move(payload)), "ok:null");
    EXPECT_EQ(t.call("clear_token", {{"accountId", "acc"}}), "ok:null");
    t.runtime.stop();
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
  }
  {
    velmo::testing::TestCommandEnv t;
    t.states.manage(std::shared_ptr<velmo::secrets::SecretStore>(velmo::testing::store_on(nullptr)));
    Json payload = {{"fallback", "passphrase"}, {"passphrase", std::string(kPassphrase)}};
    velmo::testing::arm_wipe_watch(kPassphrase);
    ::testing::internal::CaptureStderr();
    const auto answer = t.call("secret_storage_choose", std::move(payload));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, "err:no app data directory");
    t.runtime.stop();
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
  }
}

TEST(CacheCursor, AnAbsentCursorCountsAsNull) {
  velmo::testing::TestCommandEnv t;
  t.states.manage(std::make_shared<velmo::cache::Caches>());
  for (const Json& args : {Json{{"accountId", "acc"}}, Json{{"accountId", "acc"}, {"cursor", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(t.call("cache_cursor_set", args), "err:the account's cache is not open");
  }
  EXPECT_EQ(t.call("cache_cursor_set", {{"accountId", "acc"}, {"cursor", 1.5}}),
            "err:invalid args `cursor` for command `cache_cursor_set`: invalid type: a floating point number, expected "
            "i64");
}

}  // namespace
