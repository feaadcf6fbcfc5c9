// Session refresh through the real dispatcher against the fake service's rotating refresh
// endpoint, with the secret store on a recording backend: each outcome, each "retry:" text, what is
// left in the store, and refreshes of one account taking turns.
#include <gtest/gtest.h>

#include "secrets/fake_backend.hpp"
#include "support/api_env.hpp"

namespace {

using velmo::Json;
using velmo::testing::Answer;
using velmo::testing::answer_of;
using velmo::testing::FakeBackend;
using velmo::testing::RecordedAnswer;

// Only this exact URL passes the command's check. The argument cases below append to it, and even
// a bare "?" or a trailing "/" is refused.
constexpr const char* kEndpoint = "https://service.test/api/auth/mobile-refresh";
// The key under which the store keeps the token of account "acc". Tests write it straight into the
// backend, so they only match a refresh that uses the default account.
constexpr const char* kKey = "account.acc.refresh";

class SessionRefresh : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so the store already exists when it is handed
  // to the dispatcher's states.
  SessionRefresh() { env.t.states.manage(store); }
  // Runs the command and returns its answer as one string: "ok:" followed by JSON, or "err:"
  // followed by the error text.
  std::string refresh(std::string account = "acc", std::string url = kEndpoint) {
    return env.t.call("session_refresh", {{"accountId", std::move(account)}, {"url", std::move(url)}});
  }
  // Reads the backend's map directly, past the store. The count comes first because operator[] on
  // a missing key would insert an empty token and make a deleted one look present.
  std::string stored() { return backend->values.count(kKey) ? backend->values[kKey] : "none"; }

  velmo::testing::ApiEnv env;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Has to stay below backend: members are initialized in the order they are declared, and this
  // one is built from that pointer.
  std::shared_ptr<velmo::secrets::SecretStore> store = velmo::testing::store_on(backend);
};

TEST_F(SessionRefresh, ChecksTheArgumentsBeforeReadingAnything) {
  // A token is in place, so a call that got past the argument checks would have something to read
  // and send.
  backend->values[kKey] = "rt";
  // An id of 129 characters is one too many, as the next test gets through with 128. The URL cases
  // each differ from the endpoint in one respect: no URL at all, an empty query, a query, a longer
  // path, another host, another path.
  const struct {
    std::string account, url, answer;
  } cases[] = {
      {std::string(129, 'a'), kEndpoint, "err:invalid account id"},
      {"a.b", kEndpoint, "err:invalid account id"},
      {"", kEndpoint, "err:invalid account id"},
      {"acc", "not a url", "err:not a URL"},
      {"acc", std::string(kEndpoint) + "?", "err:not the refresh endpoint"},
      {"acc", std::string(kEndpoint) + "?a=1", "err:not the refresh endpoint"},
      {"acc", std::string(kEndpoint) + "/", "err:not the refresh endpoint"},
      {"acc", "https://other.test/api/auth/mobile-refresh", "err:not the refresh endpoint"},
      {"acc", "https://service.test/api/auth/other", "err:not the refresh endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " " + c.url);
    EXPECT_EQ(refresh(c.account, c.url), c.answer);
  }
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_TRUE(env.service.received().empty());
}

TEST_F(SessionRefresh, WithoutAStoredTokenNothingIsSent) {
  // Having no token is an outcome the caller can act on, not an error, so the answer starts with
  // "ok:".
  EXPECT_EQ(refresh(std::string(128, 'a')), "ok:{\"kind\":\"noToken\"}");
  EXPECT_TRUE(env.service.received().empty());
}

TEST_F(SessionRefresh, StoresTheRotatedTokenAndAnswersTheAccessToken) {
  backend->values[kKey] = env.service.issue_refresh_token();  // rt-1
  // The caller gets the access token and its expiry only; the rotated refresh token goes to the
  // store and is not part of the answer.
  EXPECT_EQ(refresh(), R"(ok:{"kind":"refreshed","accessToken":"at-2","expiresAt":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(stored(), "rt-2");
  // Storing a token also enters the account in the list under "accounts", which this test did not
  // set up itself.
  EXPECT_EQ(backend->values["accounts"], R"(["acc"])");
  EXPECT_EQ(env.proxy->refresh_handles.size(), 0u);  // the handle was used up

  const auto received = env.service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, R"({"refreshToken":"rt-1"})");
  std::vector<std::string> sent;
  // Host, User-Agent and Content-Length are left out of the comparison. Whatever else was sent has
  // to match the two expected lines exactly and in order, so an added cookie or authorization
  // header would fail here.
  for (const auto& line : received[0].header_lines)
    if (!line.starts_with("Host:") && !line.starts_with("User-Agent:") && !line.starts_with("Content-Length:"))
      sent.push_back(line);
  EXPECT_EQ(sent, (std::vector<std::string>{"content-type: application/json", "accept: application/json"}));

  // Used once: the service now refuses it, and the refused token is deleted.
  backend->values[kKey] = "rt-1";
  EXPECT_EQ(refresh(), R"(ok:{"kind":"refused","code":"refresh_token_reused","status":401})");
  EXPECT_EQ(stored(), "none");
}

TEST_F(SessionRefresh, ATokenInAJsonStringIsEscaped) {
  // The token is a"b\c. Pasted into the body unescaped, its quote would end the JSON string early.
  // The body is compared after parsing, so the style of escaping does not matter.
  backend->values[kKey] = "a\"b\\c";
  EXPECT_EQ(refresh(), R"(ok:{"kind":"refused","code":"invalid_refresh_token","status":401})");
  EXPECT_EQ(Json::parse(env.service.received().at(0).body), Json({{"refreshToken", "a\"b\\c"}}));
}

TEST_F(SessionRefresh, EachAnswerOfTheServiceHasItsOutcome) {
  const auto path = "/api/auth/mobile-refresh";
  // The table splits on whether the answer is a verdict on the token. 400, 401 and 499 are, and
  // the token is deleted. 408, 425, 429, 503, a redirect or an unusable 200 are not, so the error
  // starts with "retry:" and the token stays.
  const struct {
    std::string name;
    Answer answer;
    std::string outcome;
    bool token_kept;
  } cases[] = {
      {"401 with a code", Answer::json(401, R"({"code":"revoked"})"),
       R"(ok:{"kind":"refused","code":"revoked","status":401})", false},
      {"401 without JSON", answer_of(401, {}, "no"), R"(ok:{"kind":"refused","code":null,"status":401})", false},
      {"400, code not a string", Answer::json(400, R"({"code":7})"),
       R"(ok:{"kind":"refused","code":null,"status":400})", false},
      {"499", Answer::json(499, "[]"), R"(ok:{"kind":"refused","code":null,"status":499})", false},
      {"408", Answer::json(408, "{}"), "err:retry: HTTP 408", true},
      {"425", Answer::json(425, "{}"), "err:retry: HTTP 425", true},
      {"429", Answer::json(429, "{}"), "err:retry: HTTP 429", true},
      {"503", Answer::json(503, "{}"), "err:retry: HTTP 503", true},
      {"302", answer_of(302, {{"Location", "/api/x"}}, ""), "err:retry: HTTP 302", true},
      {"no expiry", Answer::json(200, R"({"accessToken":"a","refreshToken":"r"})"),
       "err:retry: an answer without a token pair", true},
      {"numeric expiry", Answer::json(200, R"({"accessToken":"a","refreshToken":"r","expiresAt":5})"),
       "err:retry: an answer without a token pair", true},
      {"not JSON", answer_of(200, {}, "ok"), "err:retry: an answer without a token pair", true},
      // A value already handle-shaped is not swapped, so there is nothing to take.
      {"unknown handle",
       Answer::json(200,
                    R"({"accessToken":"a","expiresAt":"e","refreshToken":"rth_00000000000000000000000000000000"})"),
       "err:retry: the rotated token went missing", true},
      {"too large",
       [] {
         Answer answer = Answer::json(200, "{}");
         // Announces 67,108,865 bytes, one above 64 MiB, for a body of two bytes, so the announced
         // length alone has to trigger the refusal.
         answer.content_length = (std::uint64_t{64} << 20) + 1;
         return answer;
       }(),
       "err:retry: TooLarge", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since the refused ones delete it and the next case would otherwise
    // answer "noToken".
    backend->values[kKey] = "rt-old";
    env.service.script(path, c.answer);
    EXPECT_EQ(refresh(), c.outcome);
    EXPECT_EQ(stored(), c.token_kept ? "rt-old" : "none");
  }
  // An answer with a token pair but no rotation stored: the swapped handle is taken and stored.
  env.service.script(path, Answer::json(200, R"({"accessToken":"a","expiresAt":"e","refreshToken":"fresh"})"));
  EXPECT_EQ(refresh(), R"(ok:{"kind":"refreshed","accessToken":"a","expiresAt":"e"})");
  EXPECT_EQ(stored(), "fresh");
}

// On a fresh connection: curl sends a request again when a reused connection closes unanswered.
TEST_F(SessionRefresh, AConnectionClosedUnansweredLeavesTheToken) {
  backend->values[kKey] = "rt-old";
  Answer dropped;
  dropped.drop = true;
  env.service.script("/api/auth/mobile-refresh", dropped);
  EXPECT_EQ(refresh(), R"(err:retry: Network("request failed"))");
  // No status arrived, so nothing says the token was refused, and it must survive for another try.
  EXPECT_EQ(stored(), "rt-old");
}

TEST_F(SessionRefresh, StoreFailuresAreTheCommandsError) {
  backend->values[kKey] = "rt-old";
  backend->fail_get.insert(kKey);
  EXPECT_EQ(refresh(), "err:backend cannot read account.acc.refresh");
  EXPECT_TRUE(env.service.received().empty());
  // Without this the next refresh would fail at the read again and never reach the delete.
  backend->fail_get.clear();

  backend->fail_remove.insert(kKey);
  env.service.script("/api/auth/mobile-refresh", Answer::json(401, "{}"));
  // The service refused the token, yet the failed delete decides the answer: the caller sees the
  // store's error instead of the "refused" outcome.
  EXPECT_EQ(refresh(), "err:backend cannot delete account.acc.refresh");
  EXPECT_EQ(stored(), "rt-old");

  // The rotated token cannot be stored: it is lost, and the handle with it.
  backend->fail_set.insert(kKey);
  backend->values[kKey] = env.service.issue_refresh_token();
  EXPECT_EQ(refresh(), "err:backend cannot write account.acc.refresh");
  EXPECT_EQ(env.proxy->refresh_handles.size(), 0u);
}

// Does not use the fixture, whose constructor always manages a store with a working backend; a
// store built on a null backend is the one that is not ready.
TEST(SessionRefreshStore, AStoreThatIsNotReadyIsTheError) {
  velmo::testing::ApiEnv env;
  env.t.states.manage(std::shared_ptr<velmo::secrets::SecretStore>(velmo::testing::store_on(nullptr)));
  EXPECT_EQ(env.t.call("session_refresh", {{"accountId", "acc"}, {"url", kEndpoint}}),
            "err:secret storage is not ready");
  EXPECT_TRUE(env.service.received().empty());
}

// Overlapping refreshes of one account would both post the same token; the second would be
// refused as reused and delete the token the first had just stored.
TEST_F(SessionRefresh, RefreshesOfOneAccountTakeTurns) {
  backend->values[kKey] = env.service.issue_refresh_token();
  std::vector<std::shared_ptr<RecordedAnswer>> answers;
  // All three calls are started before any answer is waited for, so that they overlap.
  for (int i = 0; i < 3; ++i) {
    answers.push_back(std::make_shared<RecordedAnswer>());
    ASSERT_TRUE(velmo::shell::invoke_handler(
        {"session_refresh", Json{{"accountId", "acc"}, {"url", kEndpoint}}, answers.back()}, env.t.env));
  }
  for (auto& answer : answers) EXPECT_TRUE(answer->wait().starts_with(R"(ok:{"kind":"refreshed")"));
  // The tokens run rt-1, rt-2, rt-3, rt-4: each refresh must have read what the one before it
  // stored. Had two of them posted the same token, one would have been refused.
  EXPECT_EQ(stored(), "rt-4");
  // Once the last refresh is done, no entry for the account may be left behind in the turn
  // keeping.
  EXPECT_EQ(env.turns->accounts_waiting(), 0u);
}

}  // namespace
