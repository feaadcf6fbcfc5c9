/*
 * Checks that attachment text is accepted only as strict base64 within the size limit, and that
 * decoding it to a file gives back the original bytes. The checking tests place faults at the
 * start, middle and end of texts, at a block boundary and around the largest size, and compare the
 * exact error. The last test encodes several blocks of data, writes them through a descriptor and
 * reads the file back.
 */
#include "attachments/attachment_content.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/encoding.hpp"
#include "support/temp_dir.hpp"

namespace velmo::attachments {
namespace {

TEST(CheckAttachment, TakesStrictBase64Only) {
  struct Case {
    std::string name, content, error;  // error empty: accepted
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "QQ==", ""},
      {"two bytes", "QUI=", ""},
      {"three bytes", "QUJD", ""},
      {"padding missing", "QQ", "not base64"},
      {"line break", "QUJD\nQUJD", "not base64"},
      {"trailing line break", "QUJD\r\n", "not base64"},
      {"space", "QU JD", "not base64"},
      {"url-safe alphabet", "-_-_", "not base64"},
      {"stray bits, one pad", "QUJ=", "not base64"},
      {"stray bits, two pads", "QR==", "not base64"},
      {"three pads", "Q===", "not base64"},
      {"padding in the middle", "QQ==QUJD", "not base64"},
      {"only padding", "====", "not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_attachment(c.content);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// The content is decoded in blocks of whole groups: padding at the end of an inner block is still
// padding in the middle of the whole.
TEST(CheckAttachment, RefusesPaddingAtAnInnerBlockEnd) {
  // The filler and "QQ==" make exactly 65536 characters, so the padding closes the first 64 KiB
  // and "QUJD" opens what follows.
  std::string content(64 * 1024 - 4, 'A');
  content += "QQ==QUJD";
  // Rules out the length as the reason for the refusal.
  ASSERT_EQ(content.size() % 4, 0u);
  auto checked = check_attachment(content);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "not base64");
}

TEST(CheckAttachment, BoundsTheDecodedSizeByTheTextLength) {
  // 64 MiB is 22369621 groups and one byte more: the largest text ends in "==".
  const std::size_t groups = kMaxAttachmentBytes / 3 + 1;
  std::string largest(groups * 4, 'A');
  largest.replace(largest.size() - 2, 2, "==");
  EXPECT_TRUE(check_attachment(largest).ok());

  // The last group now decodes to two bytes instead of one, giving 67108865 against a limit of
  // 67108864.
  largest.replace(largest.size() - 2, 2, "A=");  // one byte more
  auto one_more = check_attachment(largest);
  ASSERT_FALSE(one_more.ok());
  EXPECT_EQ(one_more.error().message, "too large");
}

// Text that is not base64 is that first, however long it is.
TEST(CheckAttachment, ATooLongTextThatIsNotBase64IsNotBase64) {
  // One group more than the largest accepted text, so every case is also over the size limit and
  // the error shows which check wins.
  std::string content((kMaxAttachmentBytes / 3 + 2) * 4, 'A');
  struct Case {
    const char* name;
    std::size_t at;
    std::string_view piece;
  };
  // Each piece replaces four characters with four, which keeps the length a multiple of 4 and
  // leaves the content as the only fault.
  const Case cases[] = {{"line break at the start", 0, "\r\nAA"},
                        {"space in the middle", content.size() / 2, " AAA"},
                        {"padding in the middle", content.size() / 2, "AA=="},
                        {"url-safe at the end", content.size() - 4, "AAA_"},
                        {"stray bits at the end", content.size() - 4, "AR=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = content;
    bad.replace(c.at, c.piece.size(), c.piece);
    auto checked = check_attachment(bad);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, "not base64");
  }
}

TEST(WriteDecoded, WritesEveryBlockInOrder) {
  testing::TempDir temp;
  std::string bytes;
  // The pattern repeats every 251 bytes, which doesn't divide a block's size, so swapped or
  // repeated blocks would not compare equal.
  for (int i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  const std::string content = base64_encode(bytes);
  // 200000 bytes encode to 266668 characters, so the text runs into a fourth block of 64 KiB.
  ASSERT_GT(content.size(), 3u * 64 * 1024);
  const auto path = temp / "out";
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    auto written = write_decoded(fileno(file), content);
    // Closed before the assertion, which would otherwise return from the test with the file still
    // open.
    std::fclose(file);
    ASSERT_TRUE(written.ok()) << written.error().message;
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  // Room for one byte more than expected, so surplus output makes the strings differ instead of
  // going unread.
  std::string read(bytes.size() + 1, '\0');
  read.resize(std::fread(read.data(), 1, read.size(), file));
  std::fclose(file);
  EXPECT_EQ(read, bytes);
}

}  // namespace
}  // namespace velmo::attachments
