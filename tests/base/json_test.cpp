/*
 * Pins the limits of JSON parsing and the exact text of its output. Depth counts arrays and
 * objects that are open at once, and a plain value adds none. Parsing, measuring and the record
 * check each get input just inside and just outside their limit, and the writers are compared byte
 * by byte.
 */
#include "base/json.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

TEST(ParseJson, BoundsTheDepthAndKeepsTheLaterOfRepeatedKeys) {
  // Exactly the greatest depth is accepted; one more pair of brackets around it is refused.
  const std::string deepest = std::string(velmo::kMaxJsonDepth, '[') + std::string(velmo::kMaxJsonDepth, ']');
  EXPECT_TRUE(velmo::parse_json(deepest).has_value());
  EXPECT_FALSE(velmo::parse_json("[" + deepest + "]").has_value());
  // Far deeper than any stack would survive a recursive walk of, and well inside the size limits.
  const std::string hostile = "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  EXPECT_FALSE(velmo::parse_json(hostile).has_value());
  EXPECT_TRUE(velmo::parse_json("[[1]]", 2).has_value());
  EXPECT_FALSE(velmo::parse_json("[[1]]", 1).has_value());
  EXPECT_FALSE(velmo::parse_json("[] x").has_value());

  const auto repeated = velmo::parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ((*repeated)["a"], 2);
}

TEST(ParseJsonRecord, RefusesRepeatsOnlyAtTheRecordsLevel) {
  // level names the depth at which repeated keys count: 1 is the outermost object, 2 an object
  // inside an outer array. With keys empty every key there counts, otherwise only those listed.
  struct Case { const char* text; std::size_t level; std::initializer_list<std::string_view> keys; bool ok; };
  const Case cases[] = {
      {R"({"closeToTray":false,"closeToTray":true})", 1, {}, false},
      {R"({"closeToTray":false,"other":{"x":1,"x":2}})", 1, {}, true},  // inside an ignored member
      {R"([{"message":"a","message":"b"}])", 2, {}, false},
      {R"([{"message":"a","extra":{"m":1,"m":1}}])", 2, {}, true},
      {R"({"a":1,"a":1})", 2, {}, true},
      {R"({"fallback":"memory","fallback":"memory"})", 1, {"fallback"}, false},
      {R"({"fallback":"memory","note":1,"note":2})", 1, {"fallback"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(velmo::parse_json_record(c.text, c.level, c.keys).has_value(), c.ok);
  }
}

TEST(WithinJsonDepth, MeasuresWithoutRecursion) {
  velmo::Json deep = velmo::Json::array();
  velmo::Json* at = &deep;
  // Built in a loop by stepping into each new child. Every array gets just one element, so the
  // pointer is not invalidated by later growth.
  for (int i = 1; i < 100'000; ++i) at = &at->emplace_back(velmo::Json::array());
  EXPECT_FALSE(velmo::within_json_depth(deep));
  // The outer array is 1, the object 2 and the array under "a" 3, so a limit of 3 passes and 2
  // does not.
  EXPECT_TRUE(velmo::within_json_depth(velmo::Json::parse("[[],{\"a\":[1]}]"), 3));
  EXPECT_FALSE(velmo::within_json_depth(velmo::Json::parse("[[],{\"a\":[1]}]"), 2));
  EXPECT_TRUE(velmo::within_json_depth(velmo::Json(5), 0));
}

TEST(ToCompactJson, SortsMembersAndReplacesBadUtf8) {
  // The byte 0xFF never occurs in UTF-8; it comes out as U+FFFD, the three bytes EF BF BD, instead
  // of failing the write.
  velmo::Json value = {{"b", 1}, {"a", "x\xff"}};
  EXPECT_EQ(velmo::to_compact_json(value), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

TEST(ToIndentedJson, WritesOneMemberALineSortedAndReplacesBadUtf8) {
  const velmo::Json value{{"b", false}, {"a", "x\xFF"}};
  // Two spaces of indent and no newline after the closing brace.
  EXPECT_EQ(velmo::to_indented_json(value), "{\n  \"a\": \"x\xEF\xBF\xBD\",\n  \"b\": false\n}");
}

// The way a number is written decides, not just its value: 1.0 and 1e3 are whole but are parsed as
// floating point, so they give nothing.
TEST(AsInt64, TakesWholeNumbersThatFitAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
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
