#include "shell/call_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmo::Json;
using velmo::shell::parse_call_text;

// What nlohmann's parser makes of `text`, as the bridge read calls before.
std::optional<Json> reference(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

TEST(CallText, GivesTheValuesNlohmannGives) {
  const std::string cases[] = {
      R"({"cmd":"get_close_to_tray","callback":1,"error":1,"options":{},"payload":{}})",
      R"({"cmd":"x","payload":{"list":[1,-2,3.5,-0,0.1,1e-7,2.5e300,true,false,null,"",[],{}]}})",
      R"([9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775808])",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u20ac\ud83d\ude00","é€😀"])",
      R"({"a":1,"a":2})",  // a repeated key keeps the later value
      " \t\n{\"spaced\" : [ 1 , 2 ] }\r\n ",
      R"("top-level string")",
      "0.30000000000000004",
      // Not JSON, or something after it.
      "",
      "{",
      R"({"a":1,})",
      "[1,]",
      "{} {}",
      "[1] x",
      "'single'",
      "NaN",
      "01",
      "[1e400]",
      R"(["\ud800"])",
      "\"\xff\"",
      "// comment\n{}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto expected = reference(text);
    const auto parsed = parse_call_text(text);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->value, *expected);
    EXPECT_EQ(parsed->value.dump(), expected->dump());  // also the kind of each number
  }
}

TEST(CallText, ReadsLongStringsAndEscapesAcrossTheParsersBuffers) {
  std::string big(3 << 20, 'x');
  for (std::size_t at = 0; at < big.size(); at += 4099) big[at] = '\n';
  const std::string text = Json{{"cmd", "c"}, {"payload", {{"report", big}}}}.dump();
  const auto parsed = parse_call_text(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->value["payload"]["report"], big);
}

TEST(CallText, NestsWithoutBoundOrRecursion) {
  // Either side of the depth where the fast parser hands over, and far beyond it.
  for (const std::size_t depth : {velmo::kMaxJsonDepth, velmo::kMaxJsonDepth + 1, std::size_t{1'000'000}}) {
    SCOPED_TRACE(depth);
    std::string text(depth - 1, '[');
    text += R"({"k":[1]})";
    text.append(depth - 1, ']');
    const auto parsed = parse_call_text(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->value.is_array() || depth == 1);
    EXPECT_FALSE(parsed->repeated.has_value());
    EXPECT_FALSE(parse_call_text(text.substr(1)).has_value());
  }
}

TEST(CallText, TellsTheFirstMemberGivenTwiceAndWhereItIs) {
  const std::string deep(velmo::kMaxJsonDepth + 10, '[');
  const std::string deep_end(velmo::kMaxJsonDepth + 10, ']');
  struct Case {
    const char* name;
    std::string text;
    std::optional<velmo::shell::RepeatedMember> repeated;
  };
  using Step = std::optional<std::string>;
  const Case cases[] = {
      {"top level", R"({"cmd":"a","cmd":"b"})", {{"cmd", {}, 0}}},
      {"an argument", R"({"cmd":"c","payload":{"enabled":true,"enabled":false}})", {{"enabled", {Step("payload")}, 1}}},
      {"inside an argument",
       R"({"payload":{"request":{"id":"1","url":"u","id":"2"}}})",
       {{"id", {Step("payload"), Step("request")}, 2}}},
      {"far down",
       R"({"payload":{"report":[{"a":{"b":[{"k":1,"k":2}]}}]}})",
       {{"k", {Step("payload"), Step("report")}, 6}}},
      {"under an array", R"([{"x":[{"k":1,"k":1}]}])", {{"k", {Step(), Step("x")}, 3}}},
      {"beyond the fast parser's depth",
       R"({"payload":{"report":)" + deep + R"({"k":1,"k":2})" + deep_end + "}}",
       {{"k", {Step("payload"), Step("report")}, velmo::kMaxJsonDepth + 12}}},
      {"the first of several", R"({"payload":{"a":{"k":1,"k":2},"a":3}})", {{"k", {Step("payload"), Step("a")}, 2}}},
      // The same name in different objects, at one level or several, is no repeat.
      {"same name in two objects", R"({"payload":{"a":{"id":1},"b":{"id":2},"id":{"id":{"id":3}}}})", std::nullopt},
      {"same name in array elements", R"([{"id":1},{"id":2}])", std::nullopt},
      {"same name beyond the depth", deep + R"([{"id":1},{"id":2}])" + deep_end, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_call_text(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->value, reference(c.text));  // the later value, as before
    ASSERT_EQ(parsed->repeated.has_value(), c.repeated.has_value());
    if (!c.repeated) continue;
    EXPECT_EQ(parsed->repeated->name, c.repeated->name);
    EXPECT_EQ(parsed->repeated->path, c.repeated->path);
    EXPECT_EQ(parsed->repeated->depth, c.repeated->depth);
  }
}

}  // namespace
