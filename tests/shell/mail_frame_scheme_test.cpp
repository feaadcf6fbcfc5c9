/*
 * Checks how an answer from serve_mail_frame becomes the framework's response, once for an open
 * frame and once for an unknown id. Status, content type, headers and body must all come through.
 */
#include "shell/mail_frame_scheme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace mf = velmo::mail_frame;

TEST(MailFrameScheme, TheFrameAnswerReachesTheFrameworkWithItsHeadersAndItsBodyMovedNotCopied) {
  mf::MailFrames frames;
  ASSERT_TRUE(mf::open_mail_frame(frames, std::string(1 << 20, 'x')).ok());
  auto answer = mf::serve_mail_frame(frames, "main", "GET", "mailframe://localhost/1");
  const auto headers = answer.headers;
  // Noted before the move, for comparison afterwards. A copy of the one-mebibyte body would live
  // at another address, and a string this long is on the heap, where a move keeps its buffer.
  const char* bytes = answer.body.data();

  const auto response = velmo::shell::scheme_response_of(std::move(answer));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");  // WebKit takes the type from here
  EXPECT_EQ(response.headers, headers);
  EXPECT_EQ(response.body.data(), bytes);
  EXPECT_EQ(response.body.size(), std::size_t{1} << 20);

  const auto missing =
      velmo::shell::scheme_response_of(mf::serve_mail_frame(frames, "main", "GET", "mailframe://localhost/2"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "text/plain");  // else WebKit never finishes the frame
  EXPECT_EQ(missing.headers, (velmo::framework::HeaderList{{"Cache-Control", "no-store"}}));
  EXPECT_EQ(missing.body, "");
}

}  // namespace
