#include "base/json.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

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
  EXPECT_EQ(velmo::to_compact_json(value), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}
