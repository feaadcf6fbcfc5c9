/*
 * Checks two decisions about a URL: whether it lies on the service's origin, and whether it is an
 * API address there. Each URL goes through the parser first, so the rules judge the normalised
 * form, with host case, default port and dot segments already settled. In the table an API address
 * is also on the origin, while the reverse does not hold.
 */
#include "url/origin_rules.hpp"

#include <gtest/gtest.h>

namespace velmo::url {
namespace {

constexpr std::string_view kService = "https://my.velmo.example";

TEST(OriginRules, DecideServiceOriginAndApiPaths) {
  struct Case {
    const char* url;
    bool on_origin;
    bool api;
  };
  // "/api/" is a prefix that needs its closing slash, so "/api" and "/apix/x" stay out. The two
  // oauth paths match whole, with the query left aside: "/oauth/token?grant_type=refresh_token"
  // counts and "/oauth/token/" does not. Path case matters, host case does not.
  const Case cases[] = {
      {"https://my.velmo.example/api/mail/v1/messages?label=inbox", true, true},
      {"https://my.velmo.example/api/", true, true},
      {"https://my.velmo.example/api", true, false},
      {"https://my.velmo.example/apix/x", true, false},
      {"https://my.velmo.example/API/x", true, false},
      {"https://my.velmo.example/oauth/token", true, true},
      {"https://my.velmo.example/oauth/token?grant_type=refresh_token", true, true},
      {"https://my.velmo.example/oauth/revoke", true, true},
      {"https://my.velmo.example/oauth/token/", true, false},
      {"https://my.velmo.example/oauth/tokens", true, false},
      {"https://my.velmo.example/oauth/authorize", true, false},
      // Credentials: a user name, a password with or without a user name.
      {"https://user@my.velmo.example/api/x", false, false},
      {"https://user:pw@my.velmo.example/api/x", false, false},
      {"https://:pw@my.velmo.example/api/x", false, false},
      // Fragments, the empty one included.
      {"https://my.velmo.example/api/x#", false, false},
      {"https://my.velmo.example/api/x#f", false, false},
      // Scheme and port.
      {"http://my.velmo.example/api/x", false, false},
      {"https://my.velmo.example:8443/api/x", false, false},
      {"https://my.velmo.example:443/api/x", true, true},
      {"https://MY.VELMO.EXAMPLE/api/x", true, true},
      {"https://other.velmo.example/api/x", false, false},
      {"https://my.velmo.example.evil.example/api/x", false, false},
      {"wss://my.velmo.example/api/x", false, false},
      {"data:text/plain,https://my.velmo.example/api/", false, false},
      {"blob:https://my.velmo.example/api/x", false, false},
      // Dot segments are resolved by the parser; an escape out of /api/ lands elsewhere.
      {"https://my.velmo.example/api/../admin", true, false},
      {"https://my.velmo.example/api/%2e%2e/admin", true, false},
      {"https://my.velmo.example/api/./x", true, true},
      {"https://my.velmo.example/x/../api/y", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = url::parse(c.url);
    // Each row must parse, so a refusal below comes from the rules and not from a broken URL.
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(is_service_origin(url.value(), kService), c.on_origin);
    EXPECT_EQ(is_api_url(url.value(), kService), c.api);
  }
}

TEST(OriginRules, ABaseUrlThatDoesNotParseRefusesEverything) {
  auto url = url::parse("https://my.velmo.example/api/x");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(is_service_origin(url.value(), "not a url"));
  EXPECT_FALSE(is_api_url(url.value(), "https://exa mple/"));
  // The same URL passes with a good base, which shows that the base caused the refusals above.
  EXPECT_TRUE(is_api_url(url.value(), "https://my.velmo.example"));
  // The base is normalised as well: capital letters and the default port 443 lead to the same
  // origin.
  EXPECT_TRUE(is_service_origin(url.value(), "https://MY.velmo.example:443"));
}

}  // namespace
}  // namespace velmo::url
