/*
 * Pins what the JSON helpers refuse as well as what they return, through tables of small texts.
 */
#include "base/json.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

// Whitespace around the value is allowed, other text after it is not. A key may repeat in
// different objects, nested ones included, but not within one object.
TEST(ParseJsonStrict, RefusesDuplicatesAndTrailingText) {
  struct Case { const char* text; bool ok; };
  const Case cases[] = {
      {R"({"closeToTray":false})", true},
      {" \n{}\t", true},
      {"[false]", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // the same key in two objects is fine
      {R"({"a":{"b":1},"b":2})", true},
      {R"({"closeToTray":false} x)", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(velmo::parse_json_strict(c.text).has_value(), c.ok);
  }
}

TEST(ToCompactJson, SortsMembersAndReplacesBadUtf8) {
  velmo::Json value = {{"b", 1}, {"a", "x\xff"}};
  // The byte 0xff is never valid UTF-8 and comes out as EF BF BD, the replacement character
  // U+FFFD, instead of making the call fail.
  EXPECT_EQ(velmo::to_compact_json(value), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

TEST(AsInt64, TakesWholeNumbersThatFitAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The form of the number decides, not its value: 1.0 and 1e3 are whole but parse as floating
  // point, so they give nothing.
  const Case cases[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // fits only unsigned
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(velmo::as_int64(velmo::Json::parse(c.text)), c.expected);
  }
}
