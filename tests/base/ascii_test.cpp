#include "base/ascii.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

namespace {

TEST(AsciiLower, LowersAToZAloneWhateverTheLocale) {
  EXPECT_EQ(velmo::ascii_lowered("HTTPS://Ex-AMPLE.com/@[Z]`"), "https://ex-ample.com/@[z]`");
  // Bytes past ASCII stay as they are: "É" in UTF-8 and in Latin-1.
  EXPECT_EQ(velmo::ascii_lowered("\xC3\x89\xC9"), "\xC3\x89\xC9");
  EXPECT_EQ(velmo::ascii_lowered(""), "");
}

TEST(EqualIgnoringAsciiCase, ComparesWholeTextsWithoutAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"MAILTO", "mailto", true},
      {"%2E", "%2e", true},
      {"content-typ", "content-type", false},
      {"content-types", "content-type", false},
      {"[", "{", false},  // differ by 0x20 outside the letters
      {"\xC9", "\xE9", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(velmo::equal_ignoring_ascii_case(c.a, c.b), c.equal);
  }
}

}  // namespace
