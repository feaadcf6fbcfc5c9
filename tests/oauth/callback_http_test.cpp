// How the loopback listener reads a request head and what it answers.
#include "oauth/callback_http.hpp"

#include <gtest/gtest.h>

namespace {

using velmo::oauth::read_callback_request;

TEST(CallbackRequest, OnlyAGetOfTheCallbackPathIsACallback) {
  // The target is resolved as a URL before the path is compared: "/oauth/./x/../callback" and the
  // backslash form both end as "/oauth/callback". Letter case and a final slash still count, and
  // so does the case of the method. The HTTP version may be missing. An empty first line is not
  // skipped, so a head that starts with CR LF is no callback.
  struct Case {
    std::string head;
    bool callback;
  } cases[] = {
      {"GET /oauth/callback?state=s HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /oauth/callback HTTP/1.1\r\n\r\n", true},
      {"GET /oauth/callback", true},                           // no line feed: the whole text is the line
      {"GET\t/oauth/callback\xC2\xA0HTTP/1.1\r\n\r\n", true},  // Unicode white space splits
      {"GET /oauth/./x/../callback?state=s HTTP/1.1\r\n\r\n", true},
      {"GET \\oauth\\callback HTTP/1.1\r\n\r\n", true},
      {"GET /oauth/callback#frag HTTP/1.1\r\n\r\n", true},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", false},
      {"GET /oauth/callback/ HTTP/1.1\r\n\r\n", false},
      {"GET /OAUTH/callback HTTP/1.1\r\n\r\n", false},
      {"get /oauth/callback?state=s HTTP/1.1\r\n\r\n", false},
      {"POST /oauth/callback?state=s HTTP/1.1\r\n\r\n", false},
      {"GET\r\n\r\n", false},
      {"\r\nGET /oauth/callback HTTP/1.1\r\n\r\n", false},
      {"GET /oauth/callback\xFF HTTP/1.1\r\n\r\n", false},  // U+FFFD joins the path
      {"", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(read_callback_request(cases[i].head).has_value(), cases[i].callback) << "case " << i;
}

TEST(CallbackRequest, TakesTheFirstOfEachParameterFormDecoded) {
  // The first code and the first state win over the later ones. Plus signs must turn into spaces
  // before the percent escapes are decoded: "a%2Bb+c" gives "a+b c", while the other order would
  // give "a b c".
  const auto request = read_callback_request(
      "GET /oauth/callback?code=a%2Bb+c&state=one&state=two&error=x%20y&code=later HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(request);
  ASSERT_TRUE(request->code);
  EXPECT_EQ(request->code->view(), "a+b c");
  EXPECT_EQ(request->state, "one");
  EXPECT_EQ(request->error, "x y");

  // A name without "=" is present with an empty value, which differs from a parameter that is
  // absent and leaves its optional empty.
  const auto bare = read_callback_request("GET /oauth/callback?state HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->code);
  EXPECT_EQ(bare->state, "");
  EXPECT_FALSE(bare->error);

  // The "?" comes after the "#" and so belongs to the fragment; no query is read from it.
  const auto after_fragment = read_callback_request("GET /oauth/callback#x?state=s HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(after_fragment);
  EXPECT_FALSE(after_fragment->state);
}

TEST(CallbackRequest, AHeadIsCompleteAtTheEmptyLineOrAtItsLimit) {
  EXPECT_TRUE(velmo::oauth::head_complete("\r\n\r\n"));
  EXPECT_TRUE(velmo::oauth::head_complete("GET / HTTP/1.1\r\n\r\nrest"));
  EXPECT_FALSE(velmo::oauth::head_complete("GET / HTTP/1.1\r\n"));
  // At 8192 bytes the head counts as complete even without an empty line, so a client that never
  // sends one cannot keep the reader collecting. One byte less still waits for more.
  EXPECT_FALSE(velmo::oauth::head_complete(std::string(8191, 'x')));
  EXPECT_TRUE(velmo::oauth::head_complete(std::string(8192, 'x')));
}

TEST(CallbackPage, IsTheFixedDocumentWithTheBuiltInTexts) {
  // The whole page is compared, so any change to its markup or texts has to be made here too. For
  // the failed page the title and the advice are enough.
  EXPECT_EQ(velmo::oauth::render_oauth_page(velmo::oauth::PageOutcome::SignedIn),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>You\u2019re signed in</title></head>"
            "<body style=\"font:16px/1.5 system-ui,sans-serif;max-width:32rem;margin:15vh auto;padding:0 1rem\">"
            "<h1 style=\"font-size:1.5rem\">You\u2019re signed in</h1>"
            "<p>You can close this tab and go back to Velmo Mail.</p></body></html>");
  const std::string failed = velmo::oauth::render_oauth_page(velmo::oauth::PageOutcome::Failed);
  EXPECT_NE(failed.find("<title>Sign-in didn\u2019t finish</title>"), std::string::npos);
  EXPECT_NE(failed.find("<p>Go back to Velmo Mail and try again.</p>"), std::string::npos);
  // Quotes stay as they are, so the result suits text between tags but not attribute values.
  EXPECT_EQ(velmo::oauth::escape_html("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
}

TEST(CallbackPage, TheAnswerCarriesTheFixedHeaders) {
  // An empty body still gets its Content-Length, and the header block ends with an empty line.
  EXPECT_EQ(velmo::oauth::http_answer("404 Not Found", ""),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(velmo::oauth::http_answer("200 OK", "h\u00e9")
                  .ends_with("Content-Length: 3\r\nConnection: close\r\n\r\nh\u00e9"));
}

}  // namespace
