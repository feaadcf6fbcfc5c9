// The refresh token is single-use and rotates: posted twice, the second sending is refused and
// the account is signed out. A refresh must therefore never be sent again by the HTTP engine,
// even where curl would re-send on its own: on a reused connection that closes unanswered.
#include <gtest/gtest.h>

#include "secrets/fake_backend.hpp"
#include "support/api_env.hpp"

namespace {

using velmo::testing::Answer;

constexpr const char* kEndpoint = "https://service.test/api/auth/mobile-refresh";
constexpr const char* kKey = "account.acc.refresh";

TEST(RefreshReplay, ARefreshOnAReusedConnectionThatClosesIsSentOnce) {
  velmo::testing::ApiEnv env;
  auto backend = std::make_shared<velmo::testing::FakeBackend>();
  env.t.states.manage(std::shared_ptr<velmo::secrets::SecretStore>(velmo::testing::store_on(backend)));
  auto refresh = [&] { return env.t.call("session_refresh", {{"accountId", "acc"}, {"url", kEndpoint}}); };

  backend->values[kKey] = env.service.issue_refresh_token();  // rt-1
  ASSERT_TRUE(refresh().starts_with(R"(ok:{"kind":"refreshed")"));
  ASSERT_EQ(backend->values[kKey], "rt-2");

  // The service reads the next refresh on the kept connection, then goes away without answering.
  Answer gone;
  gone.drop = true;
  env.service.script("/api/auth/mobile-refresh", gone);
  EXPECT_EQ(refresh(), R"(err:retry: Network("request failed"))");

  std::vector<std::uint64_t> sent_on;  // the connections it went out on
  for (const auto& received : env.service.received())
    if (received.body == R"({"refreshToken":"rt-2"})") sent_on.push_back(received.connection);
  EXPECT_EQ(sent_on, std::vector<std::uint64_t>{1});
  EXPECT_EQ(backend->values[kKey], "rt-2");  // kept for the next try
}

}  // namespace
