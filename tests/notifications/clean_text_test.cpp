/*
 * Checks how clean_text folds white space and control characters into single spaces, trims the
 * ends and holds the result to a limit, and how cut_text applies the limit alone. Lengths count
 * characters, not bytes, and the ellipsis takes up one place of the limit.
 */
#include "notifications/clean_text.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

namespace {

using velmo::notifications::clean_text;
using velmo::notifications::cut_text;

std::string repeat(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CleanText, ControlsAndWhiteSpaceCollapseAndLongTextsEndInAnEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The NUL case passes a length, since a string made from a bare literal would end at the NUL.
  // The literal after \xff is split because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"tab, CR LF between letters", "A\tB\r\nC", 200, "A B C"},
      {"only spaces and controls", " \x01\x7f \t", 200, ""},
      {"a NUL is a control", std::string("a\0b", 3), 200, "a b"},
      {"C1 controls and Unicode spaces", "a\u0085b\u00a0\u00a0c\u3000d\u2028e\u009ff", 200, "a b c d e f"},
      {"ends trimmed", "  padded  ", 200, "padded"},
      {"exactly the limit", repeat("x", 200), 200, repeat("x", 200)},
      {"one over", repeat("x", 201), 200, repeat("x", 199) + "\u2026"},
      {"counted in characters, not bytes", repeat("\u00e9", 121), 120, repeat("\u00e9", 119) + "\u2026"},
      {"limit 1", "ab", 1, "\u2026"},
      {"a stray byte is one replacement character",
       "a\xff"
       "b",
       200,
       "a\ufffd"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_text(c.text, c.limit), c.expected);
  }
}

TEST(CutText, KeepsShortTextsAndCutsLongOnesByCharacters) {
  // The line feed stays: cut_text does not clean.
  EXPECT_EQ(cut_text("a\nb", 3), "a\nb");
  EXPECT_EQ(cut_text(repeat("\u00e9", 4), 3), repeat("\u00e9", 2) + "\u2026");
}

}  // namespace
