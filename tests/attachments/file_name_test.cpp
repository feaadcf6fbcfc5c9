#include "attachments/file_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::attachments {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::size_t characters(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

TEST(SanitizeFileName, KeepsOnlyASafeLastPart) {
  struct Case {
    std::string name, expected;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"folder/", "attachment"},
      {"folder\\", "attachment"},
      {"", "attachment"},
      {" \u3000\u2028 ", "attachment"},
      {" \t ", "_"},  // a control character is replaced before the white space goes
      {"...", "attachment"},
      {"..hidden", "hidden"},
      {"  .profile  ", "profile"},
      {"name. . .", "name"},
      {"a:b*c?.pdf", "a_b_c_.pdf"},
      {"q\"<>|.txt", "q____.txt"},
      {"tab\there\x7f\u0085\u009f.txt", "tab_here___.txt"},
      {"line\nbreak.txt", "line_break.txt"},
      {"\u00a0nbsp\u2003.txt\u3000", "nbsp\u2003.txt"},
      {"bad\xff\xfe.txt", "bad\ufffd\ufffd.txt"},
      {"con.txt", "attachment-con.txt"},
      {"NUL", "attachment-NUL"},
      {"com1.log", "attachment-com1.log"},
      {"lpt9", "attachment-lpt9"},
      {"Aux.tar.gz", "attachment-Aux.tar.gz"},
      {"com10.txt", "com10.txt"},
      {"CONFIG.SYS", "CONFIG.SYS"},
      {"console.log", "console.log"},
      {"comx.txt", "comx.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_file_name(c.name), c.expected);
  }
}

TEST(SanitizeFileName, CutsLongNamesFromTheFrontInCharactersAndBytes) {
  // 300 characters: the last 180 stay, the extension with them.
  const std::string ascii = repeat("a", 296) + ".pdf";
  EXPECT_EQ(sanitize_file_name(ascii), repeat("a", 176) + ".pdf");

  // 180 characters of three bytes each are 540 bytes: only whole characters within 255 bytes stay.
  const std::string wide = repeat("\u20ac", 200) + ".pdf";
  const std::string cut = sanitize_file_name(wide);
  EXPECT_LE(cut.size(), kMaxNameBytes);
  EXPECT_EQ(cut, repeat("\u20ac", 83) + ".pdf");  // 83 * 3 + 4 = 253 bytes

  // Four-byte characters: 63 * 4 + 3 = 255 exactly.
  EXPECT_EQ(sanitize_file_name(repeat("\U0001F600", 100) + ".gz"), repeat("\U0001F600", 63) + ".gz");

  // A huge name costs no more than its end, and the end is what remains.
  EXPECT_EQ(sanitize_file_name(repeat("x/", 1'000'000) + "end.txt"), "end.txt");
  EXPECT_EQ(sanitize_file_name(repeat("y", 5'000'000) + ".txt"), repeat("y", 176) + ".txt");
}

// The whole name is read: what is trimmed from either end goes before the cut, however much of it
// there is, and an uncut name keeps the beginning the trims leave.
TEST(SanitizeFileName, TrimsBeforeItCutsAndChecksOnlyACutBeginning) {
  struct Case {
    std::string name, expected;
  };
  const Case cases[] = {
      {"z.pdf" + repeat(".", 5000), "z.pdf"},
      {"dir/z.pdf" + repeat(". ", 5000), "z.pdf"},
      {"z.pdf" + repeat("\u3000", 5000), "z.pdf"},
      {"z.pdf." + repeat("\u2003", 3000), "z.pdf"},  // white space goes first, then the dot
      {"z.pdf\u3000" + repeat(".", 5000), "z.pdf\u3000"},  // dots go after it, white space before them stays
      {"z.pdf" + repeat("\t", 175), "z.pdf" + repeat("_", 175)},  // control characters are replaced, not trimmed
      {"con" + repeat(".", 5000), "attachment-con"},
      {repeat("\u3000", 5000) + "...report.pdf", "report.pdf"},
      {repeat(".", 5000) + " x.pdf", " x.pdf"},
      {"folder/" + repeat("/", 5000) + repeat(".", 5000), "attachment"},
      {repeat("y", 296) + ".pdf" + repeat(" ", 5000), repeat("y", 176) + ".pdf"},
      // Read back from the end, ill-formed bytes still make the characters they make read forward.
      {"z\xff" + repeat(".", 5000), "z\ufffd"},
      {"z\xe2\x80" + repeat(".", 5000), "z\ufffd"},
      {"z\xe0\x80" + repeat(".", 5000), "z\ufffd\ufffd"},
      {"z\xf0\x90\x80\x80\x80" + repeat(".", 5000), "z\U00010000\ufffd"},
      {"z\xe2\x80\xe3\x80\x80" + repeat("\u3000", 5000), "z\ufffd"},
      {"z\xe2\x80\x80" + repeat(".", 5000), "z\u2000"},
      {"z\x80\x80\x80\x80\x80" + repeat("\u2000", 5000), "z\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {repeat("\x80", 5000) + ".pdf", repeat("\ufffd", 83) + ".pdf"},
      // Short names: the trims leave the beginning they leave.
      {". x.pdf", " x.pdf"},
      {"..\u3000x.txt", "\u3000x.txt"},
      {"\u3000. x.pdf", " x.pdf"},
      // At the limit the beginning is kept; one character more cuts it and checks what is left.
      {". " + repeat("y", 175) + ".pdf", " " + repeat("y", 175) + ".pdf"},
      {"x . " + repeat("y", 175) + ".pdf", repeat("y", 175) + ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(sanitize_file_name(c.name), c.expected);
  }
}

TEST(SanitizeFileName, ChecksTheBeginningThatTheCutLeaves) {
  // A cut landing just before "CON." would give a device name; one before "." a hidden file; one
  // before spaces a name starting with white space.
  const std::string device = repeat("x", 100) + "CON." + repeat("y", 176);
  const std::string safe_device = sanitize_file_name(device);
  EXPECT_EQ(safe_device, "attachment-" + repeat("y", 169));
  EXPECT_EQ(characters(safe_device), kMaxNameChars);

  EXPECT_EQ(sanitize_file_name(repeat("x", 100) + ".." + repeat("y", 178)), repeat("y", 178));
  EXPECT_EQ(sanitize_file_name(repeat("x", 100) + "  " + repeat("z", 178)), repeat("z", 178));

  // The device prefix itself keeps the name within the limits.
  const std::string long_device = "prn." + repeat("d", 170);
  const std::string prefixed = sanitize_file_name(long_device);
  EXPECT_EQ(prefixed, "attachment-" + repeat("d", 169));
  EXPECT_EQ(characters(prefixed), kMaxNameChars);
}

TEST(OpensDirectly, OnlyListedExtensions) {
  struct Case {
    const char* name;
    bool opens;
  };
  const Case cases[] = {{"Report.PDF", true}, {"photo.jpeg", true}, {"invite.ics", true},      {"a.tar.zip", true},
                        {"card.VCF", true},   {"notes.md", false},  {"archive.tar.gz", false}, {"README", false},
                        {"pdf", false},       {"trailing.", false}, {"run.exe", false},        {"x.pdf.exe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opens_directly(c.name), c.opens);
  }
  // The type is judged on the safe name: a listed extension cut off a long name is still there.
  EXPECT_TRUE(opens_directly(sanitize_file_name(std::string(300, 'a') + ".pdf")));
}

TEST(NameVariant, NumbersBeforeTheLastExtensionAndStaysWithinTheByteLimit) {
  struct Case {
    const char* name;
    const char* label;
    const char* expected;
  };
  const Case cases[] = {{"report.pdf", "2", "report (2).pdf"},
                        {"archive.tar.gz", "3", "archive.tar (3).gz"},
                        {"README", "9999", "README (9999)"},
                        {"attachment-con.txt", "2", "attachment-con (2).txt"},
                        {"a..b", "2", "a. (2).b"},
                        {"report.pdf", "0badf00d", "report (0badf00d).pdf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_variant(c.name, c.label), c.expected);
  }

  const std::string full = sanitize_file_name(repeat("\u20ac", 83) + ".pdf");  // 253 bytes
  const std::string variant = name_variant(full, "9999");
  EXPECT_LE(variant.size(), kMaxNameBytes);
  EXPECT_EQ(variant, repeat("\u20ac", 81) + " (9999).pdf");

  // An "extension" too long to leave the stem room is numbered as a whole name.
  const std::string long_extension = "a." + repeat("e", 250);
  const std::string numbered = name_variant(long_extension, "12");
  EXPECT_LE(numbered.size(), kMaxNameBytes);
  EXPECT_TRUE(numbered.ends_with("e (12)"));
  EXPECT_NE(numbered.front(), '.');
}

}  // namespace
}  // namespace velmo::attachments
