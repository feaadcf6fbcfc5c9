#include "base/json_text.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace velmo {
namespace {

std::string written(const Json& value) {
  return write_compact_json(value);
}

// What an answer carries for a stored text: the text when it is compact, else its value written.
std::optional<std::string> answered(std::string_view text) {
  const auto stored = StoredJson::read(text);
  if (!stored) return std::nullopt;
  JsonWriter out;
  out.stored(*stored);
  return std::move(out).finish().release();
}

// The old way: parse and write again.
std::optional<std::string> rebuilt(std::string_view text) {
  const auto value = parse_json(text);
  if (!value) return std::nullopt;
  return to_compact_json(*value);
}

std::string every_byte_below(int end) {
  std::string out;
  for (int c = 1; c < end; ++c) out += static_cast<char>(c);
  return out;
}

TEST(JsonWriter, WritesWhatTheLibraryWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json values[] = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(), 0.1, 1.0, -0.0, 1e20, 1e21, 1e-7, 123456.789, 5e-324,
      1.7976931348623157e308, std::nan(""), inf, -inf, "", "plain", every_byte_below(0x80), "\x7f",
      "quote \" backslash \\ slash /", "é, ß, 日本, 😀", "12345678\n12345678\"1234567\\",
      // Not UTF-8: a lone continuation, a cut sequence, an overlong form, a surrogate, above U+10FFFF.
      "a\x80z", "a\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xffok\xe2\x82",
      Json::array(), Json::object(), Json::parse(R"({"b":[1,{"d":null,"c":[]}],"a":{},"":"e"})"),
      Json{{"x\"y", 1}, {"x", 2}, {"\n", 3}}};
  for (const auto& value : values) {
    const std::string expected = to_compact_json(value);
    SCOPED_TRACE(expected);
    EXPECT_EQ(written(value), expected);
  }
  std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_EQ(written(parse_json(deep).value()), deep);
}

TEST(JsonWriter, WritesRecordsInTheOrderGiven) {
  JsonWriter out;
  out.begin_array().begin_object().key("z").integer(-3).key("a").optional_integer(std::nullopt);
  out.key("s").string("é\x01").key("b").boolean(false).end_object();
  out.compact(CompactJson::check(R"({"k":[1.5]})").value()).end_array();
  EXPECT_EQ(std::move(out).finish().view(), R"([{"z":-3,"a":null,"s":"é\u0001","b":false},{"k":[1.5]}])");
}

// The scans take sixteen bytes, then eight, then the last few at a time, and the writer takes its
// room per 4096 bytes: every byte that needs a look, at every place around those edges, in strings
// of every length around them, including a sequence that straddles a chunk's end.
TEST(JsonWriter, FindsEveryByteThatNeedsALookAtEveryPlace) {
  const std::string needing_a_look[] = {"\"", "\\", "\x01", "\x1f", "\x7f", "é", "€", "😀", "\xff", "\xc3"};
  for (const std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 33, 4093, 4094, 4095, 4096, 4097}) {
    for (const auto& odd : needing_a_look) {
      std::vector<std::size_t> places;
      for (std::size_t at = 0; at <= length; ++at)
        if (at < 20 || at + 20 > length) places.push_back(at);
      for (const std::size_t at : places) {
        std::string text(length, 'a');
        text.insert(at, odd);
        SCOPED_TRACE(::testing::Message() << length << " " << at << " " << static_cast<int>(odd[0]));
        const std::string expected = to_compact_json(Json(text));
        ASSERT_EQ(written(Json(text)), expected);
        const std::string in_array = "[" + expected + "," + expected + "]";
        ASSERT_EQ(CompactJson::check(expected).has_value(), rebuilt(expected) == expected);
        ASSERT_EQ(answered(in_array), rebuilt(in_array));
      }
    }
  }
}

TEST(CompactJson, TakesOnlyTheWritersForm) {
  struct Case {
    std::string text;
    bool compact;
  };
  const Case cases[] = {
      {R"({"a":[true,false,null],"b":{"":1}})", true},
      {R"("é\b\f\n\r\t\"\\\u0001\u001f")", true},
      {"-9223372036854775808", true},
      {"18446744073709551615", true},
      {"[0.1,1.0,-0.0,1e+20,1e-07]", true},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true},
      // Valid JSON in another form: its value is answered, written again.
      {" 1", false},
      {"1 ", false},
      {"[1, 2]", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a\"":1,"a":2})", false},  // "a" sorts before "a\"": out of order
      {R"({"a":1,"a\"":2})", true},
      {"1E2", false},
      {"1e2", false},
      {"100", true},
      {"1.50", false},
      {"-0", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1e400", false},
      {R"("\u0041")", false},
      {R"("\/")", false},
      {R"("\u001F")", false},
      {R"("\u0008")", false},
      {"\xEF\xBB\xBF" "1", false},
      // Not JSON.
      {"", false},
      {"01", false},
      {"1.", false},
      {"[1,]", false},
      {"nul", false},
      {"\"\xff\"", false},
      {"\"a\nb\"", false},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(CompactJson::check(c.text).has_value(), c.compact);
    // Whatever the form, the answer is what parsing and writing again gives, and none for no JSON.
    EXPECT_EQ(answered(c.text), rebuilt(c.text));
  }
}

// Random values and random damage to their texts: the writer matches the library, the check takes
// exactly the texts that parsing and writing again leaves as they are, and a stored text is
// answered exactly as parsing and writing again would.
TEST(CompactJson, AnswersStoredTextsAsTheirValuesWrittenAgain) {
  std::mt19937_64 random(20270103);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> pieces = {"a", "é", "\"", "\\", "\n", "\x01", "😀", "\x7f", "ab", "\xc3"};
  auto text = [&] {
    std::string out;
    for (std::size_t i = pick(6); i > 0; --i) out += pieces[pick(pieces.size())];
    return out;
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(random()) >> pick(64);
      case 3: return random();
      case 4: return std::ldexp(static_cast<double>(random() % 100000) - 50000, static_cast<int>(pick(80)) - 40);
      case 5: return text();
      case 6: {
        Json array = Json::array();
        for (std::size_t i = pick(4); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (std::size_t i = pick(4); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  };
  const std::string damage = " \t,:[]{}\"\\0123456789.eE+-éatrufnl\xff";
  for (int round = 0; round < 20000; ++round) {
    const Json original = value(0);
    const std::string compact = to_compact_json(original);
    ASSERT_EQ(written(original), compact);
    std::string damaged = compact;
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      const std::size_t at = pick(damaged.size() + 1);
      switch (pick(3)) {
        case 0: damaged.insert(at, 1, damage[pick(damage.size())]); break;
        case 1: if (at < damaged.size()) damaged.erase(at, 1); break;
        default: if (at < damaged.size()) damaged[at] = damage[pick(damage.size())]; break;
      }
    }
    // The text a value was written to is compact exactly when writing it again changes nothing;
    // a value whose keys were not UTF-8 sorts differently once they are replaced, for one.
    for (const std::string& stored : {compact, damaged}) {
      SCOPED_TRACE(stored);
      const auto expected = rebuilt(stored);
      ASSERT_EQ(CompactJson::check(stored).has_value(), expected == std::optional<std::string>(stored));
      ASSERT_EQ(answered(stored), expected);
    }
  }
}

}  // namespace
}  // namespace velmo
