// URL forms that the URL Standard and a looser reader take apart differently, through the real
// dispatcher against the fake service, which answers as "service.test" and as "other.test". What
// the proxy and session refresh checked is what goes out: the service's host sees each accepted
// form as the parser serialized it, and "other.test" never sees a credential, or anything at all.
#include <gtest/gtest.h>

#include <string>

#include "secrets/fake_backend.hpp"
#include "support/api_env.hpp"

namespace {

using namespace std::string_literals;
using velmo::Json;
using velmo::testing::Received;

class UrlForms : public ::testing::Test {
 protected:
  // The requests the fake read since the last call.
  std::vector<Received> new_requests() {
    auto all = env.service.received();
    std::vector<Received> fresh(all.begin() + static_cast<std::ptrdiff_t>(m_seen), all.end());
    m_seen = all.size();
    return fresh;
  }
  void expect_nothing_reached_the_other_host() {
    for (const auto& received : env.service.received()) {
      SCOPED_TRACE(received.target);
      EXPECT_EQ(received.header("host"), "service.test");
    }
  }

  velmo::testing::ApiEnv env;
  std::size_t m_seen = 0;
};

// A URL and the request target the service sees for it; an empty target: refused, nothing sent.
struct Form {
  std::string url;
  std::string target;
};

TEST_F(UrlForms, TheProxySendsWhatItCheckedAndTheTokenOnlyToTheService) {
  const Form forms[] = {
      // A backslash is a path separator to the parser; a looser reader takes what precedes "@" as
      // user information and "other.test" as the host.
      {R"(https://service.test\api\@other.test/api/echo)", "/api/@other.test/api/echo"},
      {R"(https://service.test/api\@other.test/echo)", "/api/@other.test/echo"},
      {R"(https://service.test/api/x\..\echo)", "/api/echo"},
      {R"(https:\\service.test\api\echo)", "/api/echo"},
      {R"(https://service.test\@other.test/api/echo)", ""},
      {R"(https://other.test\@service.test/api/echo)", ""},
      {"https://service.test#@other.test/api/echo", ""},
      {"https://service.test/api/echo#@other.test", ""},
      {"https://service.test@other.test/api/echo", ""},
      // Tabs and line breaks are dropped anywhere; C0 controls and spaces around the URL are trimmed.
      {"https://serv\tice.te\nst/api/e\tc\r\nho", "/api/echo"},
      {" \x01\x1f https://service.test/api/echo \x1f ", "/api/echo"},
      {"\0 https://service.test/api/echo\0"s, "/api/echo"},
      // Without "//", or with too many, a special URL still has its host.
      {"https:service.test/api/echo", "/api/echo"},
      {"https:/service.test/api/echo", "/api/echo"},
      {"https:///service.test/api/echo", "/api/echo"},
      // Spaces, quotes and non-ASCII text are percent-encoded; dot segments are resolved.
      {"https://service.test/api/a b/caf\xC3\xA9?q=a b&r=caf\xC3\xA9'<>\"",
       "/api/a%20b/caf%C3%A9?q=a%20b&r=caf%C3%A9%27%3C%3E%22"},
      {"https://service.test/api/x/%2e%2E/echo", "/api/echo"},
      {"https://service.test/api/x/./../echo?", "/api/echo?"},
      // A full-width host is mapped to ASCII, as are capitals and the default port.
      {"https://\xEF\xBD\x93\xEF\xBD\x85\xEF\xBD\x92\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x83\xEF\xBD\x85\xEF\xBC\x8E"
       "test/api/echo",
       "/api/echo"},
      {"https://SERVICE.test:443/api/echo", "/api/echo"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(Json(form.url).dump());
    const Json call = {{"id", ""},
                       {"method", "GET"},
                       {"url", form.url},
                       {"headers", Json::array({{"Authorization", "Bearer at"}})},
                       {"body", nullptr}};
    const std::string answer = env.t.call("api_fetch", {{"request", call}});
    const auto sent = new_requests();
    if (form.target.empty()) {
      EXPECT_EQ(answer, "err:refused: not an API URL");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_TRUE(answer.starts_with("ok:{\"status\":404")) << answer;  // any status is an answer
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) continue;
    EXPECT_EQ(sent[0].header("host"), "service.test");
    EXPECT_EQ(sent[0].target, form.target);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer at");
  }
  expect_nothing_reached_the_other_host();
}

TEST_F(UrlForms, SessionRefreshPostsTheTokenOnlyToTheServicesEndpoint) {
  const auto backend = std::make_shared<velmo::testing::FakeBackend>();
  env.t.states.manage(std::shared_ptr<velmo::secrets::SecretStore>(velmo::testing::store_on(backend)));
  const std::string forms[] = {
      // The parsed path is exactly the endpoint's; a looser reader posts to "other.test", and
      // the refusal it gets there would delete the token.
      R"(https://service.test\@other.test/..\api\auth\mobile-refresh)",
      R"(https://service.test\api\auth\mobile-refresh)",
      " https://service.test/api/auth/mobile-refresh\t\x01",
      "https:service.test/api/auth/mobile-refresh",
      "https://service.test/api/auth/mobile-\n\trefresh",
      "https://service.test/api/auth/x/%2e%2e/mobile-refresh",
      "https://\xEF\xBD\x93\xEF\xBD\x85\xEF\xBD\x92\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x83\xEF\xBD\x85.test"
      "/api/auth/mobile-refresh",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(Json(form).dump());
    const std::string token = env.service.issue_refresh_token();
    backend->values["account.acc.refresh"] = token;
    const std::string answer = env.t.call("session_refresh", {{"accountId", "acc"}, {"url", form}});
    EXPECT_TRUE(answer.starts_with(R"(ok:{"kind":"refreshed")")) << answer;
    EXPECT_NE(backend->values["account.acc.refresh"], token);  // rotated, not deleted
    const auto sent = new_requests();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) continue;
    EXPECT_EQ(sent[0].header("host"), "service.test");
    EXPECT_EQ(sent[0].target, "/api/auth/mobile-refresh");
    EXPECT_EQ(sent[0].body, R"({"refreshToken":")" + token + "\"}");
  }
  expect_nothing_reached_the_other_host();
}

}  // namespace
