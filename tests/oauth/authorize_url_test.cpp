// Which authorization URLs a sign-in accepts, and the URL the browser then gets.
#include "oauth/authorize_url.hpp"

#include <gtest/gtest.h>

#include "oauth/pkce.hpp"

namespace {

using velmo::oauth::append_redirect_uri;
using velmo::oauth::check_authorize_url;

constexpr std::string_view kOrigin = "https://my.velmo.example";
// An S256 challenge is a 32-byte digest in unpadded base64url: 256 bits at 6 per character need 43
// characters. It is also the shortest length accepted; 42 is refused below.
const std::string kChallenge(43, 'c');
// Just long enough, as a state of 15 characters is refused below.
const std::string kState = "state-0123456789";  // 16

// The query of an accepted URL with one pair replaced, added or removed.
std::string query_with(std::string_view extra, std::string_view without = "") {
  std::vector<std::string> pairs = {"client_id=velmo-mail-desktop", "response_type=code",
                                    "code_challenge=" + kChallenge, "code_challenge_method=S256", "state=" + kState};
  std::string out;
  for (const auto& pair : pairs) {
    // A prefix should include its "=": "code_challenge=" removes that pair and leaves
    // code_challenge_method alone. The empty default needs its own test, because every string
    // starts with an empty one.
    if (!without.empty() && pair.starts_with(without)) continue;
    out += (out.empty() ? "" : "&") + pair;
  }
  // The extra pair goes last, so a replaced pair also changes its place. With nothing to add, no
  // stray "&" is left at the end.
  if (!extra.empty()) out += "&" + std::string(extra);
  return out;
}

// A text that does not parse counts as refused, the same as one that the check turns down.
// release_value gives the parsed URL away, so it is called once, after ok().
bool accepts(const std::string& text) {
  auto parsed = velmo::url::parse(text);
  return parsed.ok() && check_authorize_url(parsed.release_value(), kOrigin).ok();
}

TEST(AuthorizeUrl, RefusesAnythingButTheServicesOwnPkceRequest) {
  const std::string base = std::string(kOrigin) + "/oauth/authorize?";
  // The capital host and port 443 pass because parsing brings them to the same origin. A challenge
  // may have 43 to 128 characters and a state 16 to 128. "state%2B0123456789" decodes to 16
  // characters, so it is the plus sign that fails and not the length. A repeated pair is refused
  // even with the same value, and so are an empty redirect_uri and a bare "#".
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {base + query_with(""), true},
      {base + query_with("scope=mail%20contacts"), true},
      {"https://MY.velmo.example:443/oauth/authorize?" + query_with(""), true},
      {base + query_with("code_challenge=" + std::string(128, 'c'), "code_challenge="), true},
      {base + query_with("state=" + std::string(128, 's'), "state="), true},
      {"http://my.velmo.example/oauth/authorize?" + query_with(""), false},
      {"https://my.velmo.example:8443/oauth/authorize?" + query_with(""), false},
      {"https://other.example/oauth/authorize?" + query_with(""), false},
      {std::string(kOrigin) + "/oauth/authorize/?" + query_with(""), false},
      {std::string(kOrigin) + "/oauth/token?" + query_with(""), false},
      {"https://user@my.velmo.example/oauth/authorize?" + query_with(""), false},
      {"https://:pw@my.velmo.example/oauth/authorize?" + query_with(""), false},
      {base + query_with("") + "#", false},
      {base + query_with("redirect_uri="), false},
      {base + query_with("redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Foauth%2Fcallback"), false},
      {base + query_with("state=" + kState), false},  // twice
      {base + query_with("", "state="), false},
      {base + query_with("client_id=Velmo-Mail-Desktop", "client_id="), false},
      {base + query_with("client_id=velmo-mail-desktop"), false},  // twice
      {base + query_with("response_type=token", "response_type="), false},
      {base + query_with("code_challenge_method=plain", "code_challenge_method="), false},
      {base + query_with("", "code_challenge_method="), false},
      {base + query_with("code_challenge=" + std::string(42, 'c'), "code_challenge="), false},
      {base + query_with("code_challenge=" + std::string(129, 'c'), "code_challenge="), false},
      {base + query_with("state=" + std::string(15, 's'), "state="), false},
      {base + query_with("state=" + std::string(129, 's'), "state="), false},
      {base + query_with("state=state.0123456789", "state="), false},
      {base + query_with("state=state=0123456789", "state="), false},
      {base + query_with("state=state%2B0123456789", "state="), false},
  };
  // The cases have no names, so the message gives the index and the URL.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(accepts(cases[i].url), cases[i].accepted) << "case " << i << ": " << cases[i].url;
}

TEST(AuthorizeUrl, TheRefusalIsTheFixedText) {
  auto parsed = velmo::url::parse("https://other.example/oauth/authorize");
  ASSERT_TRUE(parsed.ok());
  const auto checked = check_authorize_url(parsed.release_value(), kOrigin);
  ASSERT_FALSE(checked.ok());
  // This URL has the wrong host and lacks the whole query, yet the text names neither.
  EXPECT_EQ(checked.error().message, "not the server's authorization URL");
}

TEST(AuthorizeUrl, TheStateToExpectIsTheDecodedOne) {
  auto parsed = velmo::url::parse(std::string(kOrigin) + "/oauth/authorize?" + query_with(""));
  ASSERT_TRUE(parsed.ok());
  const auto checked = check_authorize_url(parsed.release_value(), kOrigin);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked.value().expected_state, kState);
}

TEST(AuthorizeUrl, TheRedirectUriIsAppendedFormEncoded) {
  // The plus sign shows that the existing query is carried over as it stands; encoding it again
  // would turn "+" into "%2B".
  const std::string query = query_with("scope=a+b");
  auto parsed = velmo::url::parse(std::string(kOrigin) + "/oauth/authorize?" + query);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(append_redirect_uri(parsed.value(), "http://127.0.0.1:4242/oauth/callback"),
            std::string(kOrigin) + "/oauth/authorize?" + query +
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Foauth%2Fcallback");

  // Without a query the parameter starts one with "?" instead of "&". append_redirect_uri does no
  // checking itself: check_authorize_url would refuse this URL for its missing pairs. In form
  // encoding the space becomes "+".
  auto bare = velmo::url::parse(std::string(kOrigin) + "/oauth/authorize");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(append_redirect_uri(bare.value(), "x y"), std::string(kOrigin) + "/oauth/authorize?redirect_uri=x+y");
}

// The tests build their URLs with the page's PKCE; it must be the real S256 transform.
TEST(AuthorizeUrl, TestPkceMatchesTheKnownVector) {
  // The pair is the worked example of RFC 7636, so a helper that skipped the hash or padded the
  // result would fail here.
  EXPECT_EQ(velmo::testing::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string verifier = velmo::testing::pkce_verifier();
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_TRUE(velmo::oauth::is_flow_token(43, verifier));
  // Shows that the helper's URL passes the real check, so a test that uses it does not fail for
  // its shape.
  EXPECT_TRUE(accepts(velmo::testing::authorize_url(kOrigin, kState)));
}

}  // namespace
