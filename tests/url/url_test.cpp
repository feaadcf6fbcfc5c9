/*
 * Tests the URL parser and the form-urlencoded functions on fixed examples, then the parser on
 * generated input. parse takes a string and an optional base and returns a result whose value may
 * be read after ok() is true; the tests then compare its components, its origin and its href. The
 * last test relies on href being a stable form: parsing it again without a base must give the same
 * URL.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include "url/form_urlencoded.hpp"

namespace velmo::url {
namespace {

// query() and fragment() return an optional: "p?" has an empty query, while "p" has none. Code
// that must rebuild the exact URL needs them, because search() and hash() return "" in both cases.
TEST(Url, TellsAnAbsentComponentFromAnEmptyOne) {
  struct Case {
    const char* input;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
  };
  const Case cases[] = {
      {"https://a.example/p", std::nullopt, std::nullopt},
      {"https://a.example/p?", "", std::nullopt},
      {"https://a.example/p#", std::nullopt, ""},
      {"https://a.example/p?#", "", ""},
      {"https://a.example/p?q=1#f", "q=1", "f"},
      {"mailto:a@b.example?subject=Hi%20there", "subject=Hi%20there", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url.value().query(), c.query);
    EXPECT_EQ(url.value().fragment(), c.fragment);
    // The URL API's getters show no difference between absent and empty.
    if (!c.query || c.query->empty()) {
      EXPECT_EQ(url.value().search(), "");
    }
    if (!c.fragment || c.fragment->empty()) {
      EXPECT_EQ(url.value().hash(), "");
    }
  }
}

TEST(Url, ResolvesAgainstABaseAndReportsEachComponent) {
  auto base = parse("https://user:pw@my.velmo.example:8443/api/mail/v1/messages?x=1");
  ASSERT_TRUE(base.ok());
  // The base path loses its last segment, "messages", and ".." then removes "v1", which leaves
  // /api/mail/ for "labels". Credentials, host and port come from the base; its query x=1 is
  // replaced.
  auto url = parse("../labels?limit=50#top", &base.value());
  ASSERT_TRUE(url.ok());
  const Url& u = url.value();
  EXPECT_EQ(u.href(), "https://user:pw@my.velmo.example:8443/api/mail/labels?limit=50#top");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "user");
  EXPECT_EQ(u.password(), "pw");
  EXPECT_EQ(u.hostname(), "my.velmo.example");
  EXPECT_EQ(u.host_kind(), HostKind::Domain);
  EXPECT_EQ(u.port_number(), 8443);
  EXPECT_EQ(u.pathname(), "/api/mail/labels");
  EXPECT_EQ(u.search(), "?limit=50");
  EXPECT_EQ(u.hash(), "#top");
  // The origin leaves out the credentials but keeps a port that isn't the scheme's default.
  EXPECT_EQ(u.origin(), "https://my.velmo.example:8443");
}

TEST(Url, OpaqueSchemesHaveNoHostAndAnOpaqueOrigin) {
  for (const char* input : {"mailto:a@b.example", "velmomail://compose", "about:blank", "data:text/plain,x"}) {
    SCOPED_TRACE(input);
    auto url = parse(input);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url.value().origin(), "null");
    // An opaque origin equals nothing, so the URL isn't even same-origin with itself.
    EXPECT_FALSE(same_origin(url.value(), url.value()));
  }
  auto about = parse("ABOUT:blank#x");
  // The scheme is lowercased, and the fragment isn't part of the path.
  ASSERT_TRUE(about.ok());
  EXPECT_EQ(about.value().scheme(), "about");
  EXPECT_EQ(about.value().pathname(), "blank");
  EXPECT_FALSE(about.value().has_host());
  auto velmo = parse("velmomail://compose");
  ASSERT_TRUE(velmo.ok());
  // A custom scheme followed by "//" does have a host, of the opaque kind, although its origin is
  // opaque too.
  EXPECT_EQ(velmo.value().host_kind(), HostKind::Opaque);
  EXPECT_EQ(velmo.value().hostname(), "compose");
}

TEST(Url, SameOriginDefaultsPortsAndRefusesOpaqueOnes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://A.example:443/x", "https://a.example/y", true},
      {"https://a.example:8443/", "https://a.example/", false},
      {"http://a.example/", "https://a.example/", false},
      {"https://[::1]/", "https://[0:0::1]:443/", true},
      {"https://127.1/", "https://127.0.0.1/", true},
      {"blob:https://a.example/uuid", "https://a.example/", false},
      {"file:///x", "file:///x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse(c.a);
    auto b = parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(same_origin(a.value(), b.value()), c.same);
  }
}

TEST(FormUrlencoded, ParsesAndSerializesQueries) {
  // The empty piece between "&&" is skipped, so seven pieces give six pairs. A name without "="
  // gets an empty value, and "=v" an empty name. "+" and "%20" both decode to a space. The byte FF
  // isn't valid UTF-8 and becomes U+FFFD, encoded as EF BF BD.
  const auto pairs = parse_form_urlencoded("label=inbox&&limit=50&q=a+b%20c&flag&=v&x=%FF");
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], QueryPair("label", "inbox"));
  EXPECT_EQ(pairs[1], QueryPair("limit", "50"));
  EXPECT_EQ(pairs[2], QueryPair("q", "a b c"));
  EXPECT_EQ(pairs[3], QueryPair("flag", ""));
  EXPECT_EQ(pairs[4], QueryPair("", "v"));
  EXPECT_EQ(pairs[5], QueryPair("x", "\xEF\xBF\xBD"));
  // A space is written as "+", and "ü" as its two UTF-8 bytes. Of the punctuation, "*-._" stays
  // while "~" and "!" are escaped.
  const QueryPair out[] = {{"q", "a b&c=d"}, {"ü", "*-._~!"}};
  EXPECT_EQ(serialize_form_urlencoded(out), "q=a+b%26c%3Dd&%C3%BC=*-._%7E%21");
}

}  // namespace
}  // namespace velmo::url

namespace velmo::url {
namespace {

// Random inputs built from the characters the state machine branches on: whatever parses must
// parse again to the same href, and nothing may read out of bounds (the sanitizer build checks).
TEST(Url, RandomInputsReparseToTheSameHref) {
  const std::string_view alphabet[] = {"/", "\\", ":", "@", "?", "#", ".", "%2e", "%", "[", "]", "::", "a", "Z",
                                       "1", "0x", "-", " ", "\t", "file:", "http:", "sc:", "//", "C|", "\xC3\xA9",
                                       "\xFF", "xn--", "..", "127.0.0.1", "[::1]", "'", "^"};
  // Two kinds of base lead the parser down different paths: one with credentials, a port and a
  // query, and a file URL with a drive letter.
  auto base = parse("https://user:pw@h.example:81/a/b/c?q#f");
  auto file_base = parse("file:///C:/dir/file");
  ASSERT_TRUE(base.ok() && file_base.ok());
  // The fixed seed gives the same inputs in every run, so a failure can be repeated. The unsigned
  // arithmetic wraps at 32 bits, and the shift drops the low bits, which vary least in such a
  // generator.
  std::uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Gives 0 to 11 pieces, so the empty input occurs as well.
    const int length = static_cast<int>(next() % 12);
    for (int k = 0; k < length; ++k) input += alphabet[next() % std::size(alphabet)];
    // Takes turns by i: no base for 0, the https base for 1, the file base for 2, then from the
    // start again.
    const Url* with = i % 3 == 0 ? nullptr : (i % 3 == 1 ? &base.value() : &file_base.value());
    auto url = parse(input, with);
    // Many of the strings are no valid URL; refusing them is a correct outcome.
    if (!url.ok()) continue;
    SCOPED_TRACE("input: " + input);
    // No base is passed here, because an href is absolute and must parse on its own.
    auto again = parse(url.value().href());
    ASSERT_TRUE(again.ok()) << url.value().href();
    EXPECT_EQ(again.value().href(), url.value().href());
    EXPECT_EQ(again.value().pathname(), url.value().pathname());
  }
}

}  // namespace
}  // namespace velmo::url
