/*
 * Checks how a Content-Security-Policy header is put together from a map of directives and the
 * additions of one response, how inline styles and scripts go into a page under nonces, and how
 * both meet when an asset is served. The header tests pass fixed nonces, so they can compare whole
 * headers. The injection tests get random nonces and can check only their form and that they
 * differ. The last test runs the whole path over an in-memory asset table and looks for fragments
 * of the header.
 */
#include "framework/content_policy.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <regex>

#include "fake_assets.hpp"
#include "framework/app_scheme.hpp"

namespace {

using velmo::framework::content_security_policy;
using velmo::framework::PolicySources;

// A std::map iterates in key order, and the expected headers below list their directives in that
// order too. There is no frame-src here, so adding an isolation scheme has to create that
// directive.
const std::map<std::string, std::string> kPolicy = {
    {"default-src", "'none' mailframe: http://mailframe.localhost"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'sha256-STYLE'"},
    {"object-src", "'none'"},
};

// Names are compared exactly, case included, and the first match wins. Without a match the result
// is an empty string, in which a search for any fragment finds nothing.
std::string header_value(const velmo::framework::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

TEST(ContentSecurityPolicy, AddsDigestsNoncesAndTheIsolationFrame) {
  // The repeated 'sha256-AAA' must come out once: three digests go in, and script-src gains two,
  // in the order first seen.
  const std::string_view digests[] = {"'sha256-AAA'", "'sha256-BBB'", "'sha256-AAA'"};
  const std::string script_nonces[] = {"n1"};
  const std::string style_nonces[] = {"s1", "s2"};
  const auto header = content_security_policy(
      kPolicy, PolicySources{digests, script_nonces, style_nonces, "isolation-0123abcd"});
  // The new frame-src begins with a copy of the default-src value, and the isolation scheme
  // follows with a colon added, which is how a policy names a scheme as a source.
  EXPECT_EQ(header,
            "default-src 'none' mailframe: http://mailframe.localhost; "
            "frame-src 'none' mailframe: http://mailframe.localhost isolation-0123abcd:; "
            "object-src 'none'; "
            "script-src 'self' 'sha256-AAA' 'sha256-BBB' 'nonce-n1'; "
            "style-src 'self' 'sha256-STYLE' 'nonce-s1' 'nonce-s2'");
}

TEST(ContentSecurityPolicy, LeavesThePolicyAsItIsWithoutAdditions) {
  EXPECT_EQ(content_security_policy(kPolicy, PolicySources{}),
            "default-src 'none' mailframe: http://mailframe.localhost; object-src 'none'; script-src 'self'; "
            "style-src 'self' 'sha256-STYLE'");
}

TEST(ContentSecurityPolicy, AnAdditionToAMissingDirectiveStartsFromDefaultSrc) {
  const std::map<std::string, std::string> policy = {{"default-src", "'self'"}};
  const std::string nonces[] = {"n"};
  // A script-src that is present replaces the fallback to default-src in the browser. With the
  // nonce alone, scripts from 'self' would stop loading, so 'self' is copied over first.
  EXPECT_EQ(content_security_policy(policy, PolicySources{{}, nonces, {}, ""}),
            "default-src 'self'; script-src 'self' 'nonce-n'");
  // Without default-src the new directive holds the addition alone.
  EXPECT_EQ(content_security_policy({}, PolicySources{{}, {}, {}, "isolation-1"}), "frame-src isolation-1:");
}

TEST(InjectIntoPage, PutsNoncedContentAfterTheHeadTagWithFreshNonces) {
  // The first list holds style texts and the second script texts; the styles are expected ahead of
  // the scripts in the page.
  velmo::framework::PageInjection injection{{"#x{display:none}"}, {"void 0"}};
  struct Case {
    const char* html;
    const char* before;  // the text that must come right before the injected content
  };
  // The head tag is found in any case and with attributes. In the second page <header> must not
  // pass for <head>, so the content goes after <html>. A page with neither tag still gets the
  // content.
  const Case cases[] = {
      {"<!doctype html><html><HEAD lang=en><title>t</title></head></html>", "<HEAD lang=en>"},
      {"<html><header></header><p>", "<html>"},
      {"<p>no tags</p>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // Two runs over the same page and injection show that nonces are drawn for each call and not
    // kept with the injection.
    const auto first = velmo::framework::inject_into_page(c.html, injection);
    const auto second = velmo::framework::inject_into_page(c.html, injection);
    ASSERT_EQ(first.style_nonces.size(), 1u);
    ASSERT_EQ(first.script_nonces.size(), 1u);
    EXPECT_NE(first.script_nonces[0], second.script_nonces[0]);
    EXPECT_NE(first.script_nonces[0], first.style_nonces[0]);
    // This is the base64 form of 16 bytes: the first 15 give 20 characters, and the last one gives
    // 2 more and the two padding signs.
    EXPECT_TRUE(std::regex_match(first.script_nonces[0], std::regex("[A-Za-z0-9+/]{22}==")));
    const std::string injected = "<style nonce=\"" + first.style_nonces[0] + "\">#x{display:none}</style><script nonce=\"" +
                                 first.script_nonces[0] + "\">void 0</script>";
    const auto at = first.html.find(injected);
    ASSERT_NE(at, std::string::npos) << first.html;
    EXPECT_EQ(first.html.substr(0, at).ends_with(c.before), true) << first.html;
    // The lengths add up only if the page kept its own text and the content went in once.
    EXPECT_EQ(first.html.size(), std::string(c.html).size() + injected.size());
  }
  const auto untouched = velmo::framework::inject_into_page("<head>", {});
  EXPECT_EQ(untouched.html, "<head>");
  EXPECT_TRUE(untouched.script_nonces.empty());
}

TEST(ServeAsset, AnswersFilesWithTheirTypeAndPolicyAndRefusesUnknownKeys) {
  velmo::framework::testing::FakeAssets assets;
  assets.add("/index.html", "text/html", "<html><head></head></html>");
  assets.add("/app.js", "text/javascript", "run()");
  assets.add_digest("'sha256-APP'");
  assets.add_inline_digest("/index.html", "'sha256-INLINE'");

  const auto page = velmo::framework::serve_asset(assets, "/index.html", kPolicy, "isolation-1", {{}, {"boot()"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  const auto policy = header_value(page, "Content-Security-Policy");
  // The order within script-src is the policy's own sources, the digests of the whole table, those
  // of this page, then the nonces. The fragment ends at 'nonce- because the value after it is
  // random.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-APP' 'sha256-INLINE' 'nonce-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-src 'none' mailframe: http://mailframe.localhost isolation-1:"), std::string::npos);
  EXPECT_NE(page.body.find("boot()</script>"), std::string::npos);

  // Only pages take injected content; a script is served as it is.
  const auto script = velmo::framework::serve_asset(assets, "/app.js", kPolicy, "", {{}, {"boot()"}});
  EXPECT_EQ(script.body, "run()");
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(header_value(script, "Content-Security-Policy").find("nonce-"), std::string::npos);

  // A key must match exactly. An unknown name, a missing leading slash, another case and an empty
  // key each give 404, with no near match and no fallback to the index page.
  for (const char* key : {"/missing.js", "index.html", "/INDEX.HTML", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(velmo::framework::serve_asset(assets, key, kPolicy, "", {}).status, 404);
  }
}

}  // namespace
