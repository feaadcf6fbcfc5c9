/*
 * Checks a store of mail documents from the outside: documents are opened into it, asked for by
 * URI with a view label and a method, and closed by the text of their id. The fixture gives each
 * test a store of its own, so the first document opened gets id 1 and the tests can write ids
 * straight into URIs. Refusals share one shape, which expect_status checks in full. Where a size
 * matters, the tests also look directly at the frames the store holds.
 */
#include "mail_frame/mail_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

namespace mf = velmo::mail_frame;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared as a whole vector, so a refusal that gained another header would fail too.
const Headers kStatusHeaders = {{"Cache-Control", "no-store"}};

class MailFramesTest : public ::testing::Test {
 protected:
  // Opens documents "doc 1" … "doc n"; their ids are 1 … n.
  void open_numbered(int n) {
    // Ids count up from 1 only on a store nothing was opened in, so call this first in a test. The
    // assertion ends this helper on failure, not the test that called it.
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(mf::open_mail_frame(m_frames, "doc " + std::to_string(i)).ok());
  }
  mf::FrameAnswer get(std::string_view uri, std::string_view label = "main", std::string_view method = "GET") {
    return mf::serve_mail_frame(m_frames, label, method, uri);
  }
  static void expect_status(const mf::FrameAnswer& answer, int status) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers, kStatusHeaders);
    EXPECT_EQ(answer.body, "");
  }
  mf::MailFrames m_frames;
};

// The whole text has to be digits after the optional plus: "3/" is refused rather than read as 3.
// 18446744073709551615 is the largest 64-bit value, and the next number up must give no id instead
// of wrapping round to 0.
TEST(FrameId, ReadsDigitsWithAnOptionalPlusAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"7", 7},
      {"+3", 3},
      {"003", 3},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-3", std::nullopt},
      {"++3", std::nullopt},
      {"abc", std::nullopt},
      {"3 ", std::nullopt},
      {" 3", std::nullopt},
      {"3/", std::nullopt},
      {"0x3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mf::parse_frame_id(c.text), c.id);
  }
}

TEST_F(MailFramesTest, ServesTheDocumentUnderThePolicyWithExactlyTheseHeaders) {
  ASSERT_TRUE(mf::open_mail_frame(m_frames, "<p>héllo</p>").ok());
  const auto answer = get("mailframe://localhost/1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "<p>héllo</p>");
  const Headers expected = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; img-src data: mailimg:; "
       "font-src data:; base-uri 'none'; form-action 'none'; sandbox allow-popups allow-popups-to-escape-sandbox"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-DNS-Prefetch-Control", "off"},
  };
  // Order counts as well as content, because these are vectors of pairs and not maps.
  EXPECT_EQ(answer.headers, expected);
}

TEST_F(MailFramesTest, ThePathAloneNamesTheFrame) {
  open_numbered(7);
  struct Case {
    const char* uri;
    int status;
  };
  // The last path segment goes through the same number reading as parse_frame_id, so "+7" and
  // "007" name frame 7, while "7/" and "7.html" name none. A query after the path changes nothing.
  const Case cases[] = {
      {"mailframe://localhost/7", 200},
      {"mailframe://localhost//7", 200},
      {"mailframe://localhost/+7", 200},
      {"mailframe://localhost/007", 200},
      {"mailframe://localhost/7?reload=1", 200},
      {"mailframe://elsewhere/7", 200},  // the host is not looked at
      {"http://mailframe.localhost/7", 200},
      {"mailframe://localhost/7/", 404},
      {"mailframe://localhost/7.html", 404},
      {"mailframe://localhost/-7", 404},
      {"mailframe://localhost/", 404},
      {"mailframe://localhost", 404},
      {"mailframe://localhost/8", 404},  // never given
      {"mailframe://localhost/0", 404},
      {"mailframe://localhost/18446744073709551616", 404},
      {"not a url", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto answer = get(c.uri);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200)
      EXPECT_EQ(answer.body, "doc 7");
    else
      expect_status(answer, c.status);
  }
  // A doubled slash still serves frame 7 above, so it is the length that earns this 404, not the
  // repeated slashes.
  expect_status(get("mailframe://localhost/" + std::string(5000, '/') + "7"), 404);  // too long to parse
}

TEST_F(MailFramesTest, OnlyTheMainViewMayGetADocument) {
  open_numbered(1);
  // The label must match exactly: neither case nor a trailing space is forgiven.
  for (const char* label : {"", "Main", "main ", "other"}) {
    SCOPED_TRACE(label);
    expect_status(get("mailframe://localhost/1", label), 403);
  }
  // Methods are case-sensitive, so "get" is refused like any other method that is not GET.
  for (const char* method : {"HEAD", "OPTIONS", "POST", "get"}) {
    SCOPED_TRACE(method);
    expect_status(get("mailframe://localhost/1", "main", method), 405);
  }
  // The view is checked before the method.
  expect_status(get("mailframe://localhost/1", "other", "POST"), 403);
  EXPECT_EQ(get("mailframe://localhost/1").status, 200);
}

TEST_F(MailFramesTest, ADocumentServesUntilClosedOrPushedOut) {
  open_numbered(3);
  EXPECT_EQ(get("mailframe://localhost/3").body, "doc 3");
  EXPECT_EQ(get("mailframe://localhost/3").body, "doc 3");  // serving keeps it
  // Closing reads the id as serving does, so "003" closes document 3.
  mf::close_mail_frame(m_frames, "003");
  expect_status(get("mailframe://localhost/3"), 404);
  mf::close_mail_frame(m_frames, "3");  // twice: nothing happens
  EXPECT_EQ(get("mailframe://localhost/2").body, "doc 2");

  // Closing 3 did not free its id: the next document opened is number 4.
  for (int i = 4; i <= 18; ++i) ASSERT_TRUE(mf::open_mail_frame(m_frames, "doc " + std::to_string(i)).ok());
  // 17 opened, one closed: 16 held, the first pushed out by the newest.
  expect_status(get("mailframe://localhost/1"), 404);
  // Ids 2 to 18 without 3 are the 16 that remain, which shows that only the oldest was dropped.
  for (int i = 2; i <= 18; ++i) {
    if (i == 3) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(get("mailframe://localhost/" + std::to_string(i)).body, "doc " + std::to_string(i));
  }
}

TEST_F(MailFramesTest, MalformedIdsCloseNothing) {
  open_numbered(3);
  // 18446744073709551619 is 2^64 + 3, so a reader that let the number wrap would close frame 3.
  // "4" is well formed but was never given out.
  for (const char* id : {"", "+", "-3", "abc", "3 ", "18446744073709551619", "4"}) {
    SCOPED_TRACE(id);
    mf::close_mail_frame(m_frames, id);
    EXPECT_EQ(m_frames.frames.size(), 3u);
  }
  // Shows that the store does shrink for a readable id, so the unchanged sizes above mean
  // something.
  mf::close_mail_frame(m_frames, "+3");
  EXPECT_EQ(m_frames.frames.size(), 2u);
}

TEST_F(MailFramesTest, TheSizeLimitIsInclusiveAndARefusalUsesNoId) {
  const auto at_limit = mf::open_mail_frame(m_frames, std::string(mf::kMaxDocumentBytes, 'x'));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit.value(), 1u);
  // One byte over the limit. The refused document must neither be stored nor take id 2, which the
  // next small document gets.
  const auto over = mf::open_mail_frame(m_frames, std::string(mf::kMaxDocumentBytes + 1, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "message too large to display");
  EXPECT_EQ(m_frames.frames.size(), 1u);
  const auto next = mf::open_mail_frame(m_frames, "small");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), 2u);
  // A document of exactly the limit is served whole, not cut short.
  EXPECT_EQ(get("mailframe://localhost/1").body.size(), mf::kMaxDocumentBytes);
}

}  // namespace
