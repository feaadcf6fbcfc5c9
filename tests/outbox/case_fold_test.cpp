/*
 * Checks Unicode case folding and the trimming of white space at both ends, each through a table
 * of UTF-8 inputs and expected texts.
 */
#include "outbox/case_fold.hpp"

#include <gtest/gtest.h>

namespace velmo::outbox {
namespace {

TEST(FoldCase, LowersEveryScriptTheSameWay) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Folding can lengthen a text: İ takes two bytes, its folded form three.
  const Case cases[] = {
      {"Ann LEE", "ann lee"},
      {"\xc3\x89MILE", "\xc3\xa9mile"},                                          // ÉMILE
      {"\xc3\x89mile", "\xc3\xa9mile"},                                          // Émile
      {"\xce\x9f\xce\x94\xce\x97\xce\x93", "\xce\xbf\xce\xb4\xce\xb7\xce\xb3"},  // ΟΔΗΓ
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                                   // İ becomes two characters
      {"\xe5\xbc\xa0\xe4\xb8\x89", "\xe5\xbc\xa0\xe4\xb8\x89"},                  // no case: unchanged
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(fold_case(c.input), c.expected);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The second input is split into pieces because a hex escape runs on through hex digits, and the
  // "a" of "ann" would join the \x80 before it.
  const Case cases[] = {
      {"  ann \t\n", "ann"},
      {"\xc2\xa0\xe3\x80\x80"
       "ann lee"
       "\xe2\x80\xa8",
       "ann lee"},  // no-break, ideographic, line separator
      {" \xc2\xa0 ", ""},
      {"a", "a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

}  // namespace
}  // namespace velmo::outbox
