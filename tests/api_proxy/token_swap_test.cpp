// The refresh-token swap on its own: which bodies get a handle, and that every other body is left
// byte for byte as it came, whatever the quick scan before the parse made of it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "api_proxy/token_swap.hpp"

namespace {

using velmo::api_proxy::ApiResponse;
using velmo::api_proxy::RefreshHandles;
using velmo::api_proxy::swap_refresh_tokens;

std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "{}" + std::string(levels, '}');
}

TEST(TokenSwap, SwapsTopLevelTokensAndLeavesEveryOtherBodyAsItCame) {
  const struct {
    std::string body;
    const char* swapped;  // the member that gets a handle, or null: the body stays as it came
  } cases[] = {
      {R"({"refreshToken":"rt"})", "refreshToken"},
      {R"(  { "a" : 1 , "refresh_token" :  "rt" } )", "refresh_token"},
      {R"({"refresh\u0054oken":"rt"})", "refreshToken"},  // a key written with an escape
      {R"({"a":{"b":["]}{",{"refreshToken":"in"}]},"refreshToken":"rt"})", "refreshToken"},
      {R"({"a\"b":"\\","refreshToken":"rt"})", "refreshToken"},
      // Runs of backslashes before a quote: an even run leaves it closing, an odd one escapes it.
      {R"({"a":"x\\\\","refreshToken":"rt"})", "refreshToken"},
      {R"({"a":"\\\"}\\\"]","refreshToken":"rt"})", "refreshToken"},
      {"\xef\xbb\xbf{\"refreshToken\":\"rt\"}", "refreshToken"},  // a byte order mark, which the page's decoder drops
      {R"({"a":"\\\",\"refreshToken\":\"x"})", nullptr},
      {R"({"a":"refreshToken","b":"\"refreshToken\":\"x\""})", nullptr},
      {R"({"a":{"refreshToken":"nested"}})", nullptr},
      {R"({"a":[{"refreshToken":"in an array"}]})", nullptr},
      {R"({"refreshToken":7})", nullptr},
      {R"({"refreshToken":)" + nested_arrays(10'000) + "}", nullptr},
      {R"({"refreshToken":"rth_00000000000000000000000000000000"})", nullptr},
      {R"({"refreshToken":"\u0072th_escaped"})", nullptr},
      {R"([{"refreshToken":"rt"}])", nullptr},
      {"", nullptr},
      {"refreshToken=rt", nullptr},
      // 256 levels in all are built as a tree; a deeper value is copied, and the token is swapped.
      {R"({"refreshToken":"rt","a":)" + std::string(255, '[') + std::string(255, ']') + "}", "refreshToken"},
      {R"({"refreshToken":"rt","a":)" + std::string(256, '[') + std::string(256, ']') + "}", "refreshToken"},
      // Not JSON, as the page's parser agrees: nothing changes.
      {R"({"refreshToken":"rt")", nullptr},
      {R"({"refreshToken":"rt"} trailing)", nullptr},
      {R"({"refreshToken":"rt"}{})", nullptr},
      {R"({"refreshToken":"rt",})", nullptr},
      {R"({"refreshToken":"rt","a":[1,]})", nullptr},
      {R"({"refreshToken":"rt","a":01})", nullptr},
      {R"({"refreshToken":"rt","a":-})", nullptr},
      {R"({"refreshToken":"rt","a":1.})", nullptr},
      {R"({"refreshToken":"rt","a":.5})", nullptr},
      {R"({"refreshToken":"rt","a":1e})", nullptr},
      {R"({"refreshToken":"rt","a":+1})", nullptr},
      {R"({"refreshToken":"rt","a":tru})", nullptr},
      {R"({"refreshToken":"rt","a":nul})", nullptr},
      {R"({"refreshToken":"rt","a":"\x"})", nullptr},
      {R"({"refreshToken":"rt","a":"\u12"})", nullptr},
      {R"({"refreshToken":"rt","a":'x'})", nullptr},
      {R"({"refreshToken":"rt" "a":1})", nullptr},
      {R"({"refreshToken":"rt",a:1})", nullptr},
      {R"({"refreshToken":"rt","a" 1})", nullptr},
      {R"({"refreshToken":"rt","a":[}])", nullptr},
      {R"({"refreshToken":"rt","a":{"b"}})", nullptr},
      {R"({"refreshToken":"rt","a":{"b":1,}})", nullptr},
      {"{\"refreshToken\":\"rt\",\"a\":\"line\nbreak\"}", nullptr},  // a raw control byte in a string
      {"{\"refreshToken\":\"rt\",\"a\":\xc3\xa9}", nullptr},         // a byte above 127 outside a string
      {"{\"refreshToken\":\"rt\"}\xef\xbb\xbf", nullptr},
      {"{\"refreshToken\":\"rt\",\"a\":1\x0b}", nullptr},  // vertical tab is no JSON white space
      {R"({"refreshToken":"rt","a":)" + nested_arrays(10'000) + "]}", nullptr},
      {R"({"refreshToken":"rt","a":)" + std::string(10'000, '[') + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 100));
    RefreshHandles handles;
    ApiResponse response;
    response.headers = {{"content-length", "9"}};
    std::string body = c.body;
    swap_refresh_tokens(handles, response, body);
    if (c.swapped == nullptr) {
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(handles.size(), 0u);
      EXPECT_EQ(response.headers.size(), 1u);
      continue;
    }
    const auto value = nlohmann::json::parse(body);
    EXPECT_TRUE(value[c.swapped].get<std::string>().starts_with("rth_"));
    EXPECT_EQ(handles.size(), 1u);
    EXPECT_TRUE(response.headers.empty());
  }
}

// The body after the swap with each handle written as H, and the tokens behind the handles in
// the order they appear.
struct Swapped {
  std::string text;
  std::vector<std::string> tokens;
  bool length_dropped = false;
};

Swapped swapped(const std::string& body) {
  RefreshHandles handles;
  ApiResponse response;
  response.headers = {{"content-length", "9"}};
  Swapped out{body, {}, false};
  swap_refresh_tokens(handles, response, out.text);
  out.length_dropped = response.headers.empty();
  for (std::size_t at = out.text.find("\"rth_"); at != std::string::npos; at = out.text.find("\"rth_", at + 1)) {
    const std::string handle = out.text.substr(at + 1, 36);
    auto token = handles.take(handle);
    if (!token) continue;  // a handle the service sent, which the swap leaves alone
    out.tokens.emplace_back(token->view());
    out.text.replace(at + 1, 36, "H");
  }
  EXPECT_EQ(handles.size(), 0u) << "a handle that is not in the body";
  return out;
}

// A value nested deeper than the parser's bound is not built but checked and copied, so that the
// token beside it is swapped all the same.
TEST(TokenSwap, ATokenBesideADeepValueIsSwappedAndTheValueSurvives) {
  for (const std::string& deep : {nested_arrays(257), nested_arrays(10'000), nested_objects(10'000),
                                  "[" + nested_objects(5'000) + ",[[1,\"]\"]]," + nested_arrays(5'000) + "]"}) {
    SCOPED_TRACE(deep.substr(0, 40));
    for (const std::string& body :
         {R"({"refreshToken":"rt","deep":)" + deep + "}", R"({"deep":)" + deep + R"(,"refreshToken":"rt"})"}) {
      const auto result = swapped(body);
      EXPECT_EQ(result.text, R"({"deep":)" + deep + R"(,"refreshToken":"H"})");
      EXPECT_EQ(result.tokens, std::vector<std::string>{"rt"});
      EXPECT_TRUE(result.length_dropped);
      EXPECT_TRUE(nlohmann::json::accept(result.text));
    }
  }
  // As deep as the body limit allows: checked without recursion, so no depth runs out of stack.
  const std::size_t levels = (std::size_t{64} << 20) / 2 - 64;
  const auto result = swapped(R"({"refreshToken":"rt","deep":)" + nested_arrays(levels) + "}");
  EXPECT_EQ(result.text.size(), std::string(R"({"deep":,"refreshToken":"H"})").size() + levels * 2);
  EXPECT_EQ(result.tokens, std::vector<std::string>{"rt"});
}

// Where the tree can be built, the rewrite is the tree's compact text with the members sorted by
// name, duplicates resolved to the last, and numbers as 64-bit integers or doubles.
TEST(TokenSwap, TheRewriteIsTheTreesTextWhereverTheTreeCanBeBuilt) {
  const std::string bodies[] = {
      R"({ "z" : [ 1 , 2.50 , -0 , -0.0 , 1E2 , 1e-7 , 123456789012345678901234567890 ] , "refreshToken" : "rt" })",
      R"({"u":18446744073709551615,"i":-9223372036854775808,"o":18446744073709551616,"refreshToken":"rt"})",
      R"({"k\u0001\n\"\\\/\u00e9\ud83d\ude00":"v\u0000\t\u007f","refreshToken":"rt","\u00e9":1,"z":2,"Z":3})",
      R"({"a":{"d":1,"c":{"f":[{"h":1,"g":2}],"e":null},"c":true},"refreshToken":"rt","b":[true,false,null]})",
      "{\"caf\xc3\xa9\":\"\xf0\x9f\x98\x80\",\"refreshToken\":\"rt\",\"x\":\"\\ud83d\\ude00\"}",
      R"({"refreshToken":"rt","a":)" + nested_arrays(255) + R"(,"b":)" + nested_objects(254) + "}",
      R"({"refreshToken":"rt","refresh_token":"rt2","a":{},"b":[],"c":"","d":0})",
      R"({"refreshToken":"old","x":1,"refreshToken":"rt","x":2})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 100));
    auto expected = nlohmann::json::parse(body);
    const auto result = swapped(body);
    ASSERT_FALSE(result.tokens.empty());
    expected["refreshToken"] = "H";
    if (expected.contains("refresh_token")) expected["refresh_token"] = "H";
    EXPECT_EQ(result.text, expected.dump());
  }
}

// Values the tree cannot hold, though the page's parser reads them, are checked and copied as
// written, white space outside strings left out; the token beside them is swapped.
TEST(TokenSwap, ValuesTheTreeCannotHoldAreCopiedAndTheTokenIsSwapped) {
  const struct {
    std::string body;
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      // Bytes that are not UTF-8, which the page's decoder turns into U+FFFD.
      {"{\"refreshToken\":\"rt\",\"a\":\"caf\xe9\"}", "{\"a\":\"caf\xe9\",\"refreshToken\":\"H\"}", {"rt"}},
      {"{\"b\":[ 1, { \"c\" : \"\xff\", \"a\": 2.50 } ],\"refreshToken\":\"rt\"}",
       "{\"b\":[1,{\"c\":\"\xff\",\"a\":2.50}],\"refreshToken\":\"H\"}",
       {"rt"}},
      {"{\"refreshToken\":\"rt\xff\"}", R"({"refreshToken":"H"})", {"rt\xff"}},
      {"{\"k\xff\":1,\"refreshToken\":\"rt\",\"a\":2}", "{\"a\":2,\"k\xff\":1,\"refreshToken\":\"H\"}", {"rt"}},
      // Surrogates without their partner, which the page's strings can hold.
      {R"({"refreshToken":"rt","a":"\ud800 x","b":["\udc00"]})",
       R"({"a":"\ud800 x","b":["\udc00"],"refreshToken":"H"})",
       {"rt"}},
      {R"({"\udc00":1,"refreshToken":"rt"})", R"({"refreshToken":"H","\udc00":1})", {"rt"}},
      {R"({"refreshToken":"a\ud800b"})", R"({"refreshToken":"H"})", {std::string("a\xed\xa0\x80") + "b"}},
      // A number beyond a double's range, which the page reads as Infinity.
      {R"({"refreshToken":"rt","big":1e400,"n":[ -1E+999 ]})",
       R"({"big":1e400,"n":[-1E+999],"refreshToken":"H"})",
       {"rt"}},
      // Escapes in the token are decoded before it is stored.
      {R"({"refreshToken":"a\"b\\c\/\u00e9\ud83d\ude00\n"})",
       R"({"refreshToken":"H"})",
       {"a\"b\\c/\xc3\xa9\xf0\x9f\x98\x80\n"}},
      // Members named twice: the last one counts, as in the page's parser, and an earlier token
      // never reaches the page, swapped or not.
      {R"({"refreshToken":"rt1","refreshToken":7})", R"({"refreshToken":7})", {}},
      {R"({"refreshToken":"rt1","refreshToken":"rth_00000000000000000000000000000000"})",
       R"({"refreshToken":"rth_00000000000000000000000000000000"})",
       {}},
      {R"({"refreshToken":"rt1","refresh\u0054oken":"rt2","refresh_token":null})",
       R"({"refreshToken":"H","refresh_token":null})",
       {"rt2"}},
      {R"({"refreshToken":7,"a":)" + nested_arrays(300) + R"(,"refreshToken":"rt","a":1})",
       R"({"a":1,"refreshToken":"H"})",
       {"rt"}},
      // Names as the page reads them: bytes that are not UTF-8 become U+FFFD, one for each maximal
      // subpart, and a surrogate escape stays a code unit of its own. Names the page reads alike
      // keep its last member; names it reads apart all stay.
      {"{\"\xff\":1,\"\xfe\":2,\"refreshToken\":\"rt\"}", "{\"refreshToken\":\"H\",\"\xfe\":2}", {"rt"}},
      {"{\"\xff\":1,\"\\ufffd\":2,\"refreshToken\":\"rt\"}", "{\"refreshToken\":\"H\",\"\xef\xbf\xbd\":2}", {"rt"}},
      {"{\"\\ufffd\":1,\"\xff\":2,\"refreshToken\":\"rt\"}", "{\"refreshToken\":\"H\",\"\xff\":2}", {"rt"}},
      {"{\"\xed\xa0\x80\":1,\"\\ufffd\\ufffd\\ufffd\":2,\"refreshToken\":\"rt\"}",
       "{\"refreshToken\":\"H\",\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\":2}",
       {"rt"}},
      {"{\"\xf0\x80\":1,\"\xff\xff\":2,\"refreshToken\":\"rt\"}", "{\"refreshToken\":\"H\",\"\xff\xff\":2}", {"rt"}},
      {"{\"\xe2\x82\":1,\"\xff\xff\":2,\"refreshToken\":\"rt\"}",
       "{\"refreshToken\":\"H\",\"\xe2\x82\":1,\"\xff\xff\":2}",
       {"rt"}},
      {"{\"\\uD800\":1,\"\xed\xa0\x80\":2,\"refreshToken\":\"rt\"}",
       "{\"refreshToken\":\"H\",\"\\uD800\":1,\"\xed\xa0\x80\":2}",
       {"rt"}},
      {"{\"\xed\xa0\x80\":1,\"\\uD800\":2,\"refreshToken\":\"rt\"}",
       "{\"refreshToken\":\"H\",\"\\uD800\":2,\"\xed\xa0\x80\":1}",
       {"rt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 100));
    const auto result = swapped(c.body);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.tokens, c.tokens);
    EXPECT_TRUE(result.length_dropped);
  }
}

// Values put together at random from pieces of JSON and near-JSON: the swap happens exactly when a
// JSON parser reads the body, and the rewrite is then the tree's text. (Only the few things the
// tree cannot hold differ, and the pieces hold none: bytes that are not UTF-8, lone surrogates,
// numbers beyond a double.)
TEST(TokenSwap, ReadsAsJsonExactlyWhatAJsonParserReads) {
  const std::string_view pieces[] = {"{",   "}",    "[",    "]",       ",",     ":",        "\"a\"",
                                     "\"",  "\\",   "\\\"", "\\u00e9", "\\u12", "\\n",      "\\x",
                                     "\\/", "0",    "7",    "-",       ".",     "e",        "E",
                                     "+",   "true", "tru",  "null",    "false", " ",        "\n",
                                     "\t",  "\r",   "x",    "'",       "\x01",  "\xc3\xa9", "\"\\ud83d\\ude00\""};
  const std::regex big_exponent("[eE][-+]?[0-9]{3}");
  std::mt19937 random(20260103);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), length(1, 7);
  std::size_t accepted = 0;
  for (int round = 0; round < 200'000; ++round) {
    std::string value;
    for (std::size_t n = length(random); n > 0; --n) value += pieces[piece(random)];
    if (std::regex_search(value, big_exponent)) continue;
    const std::string body = R"({"refreshToken":"rt","x":)" + value + "}";
    SCOPED_TRACE(body);
    const auto result = swapped(body);
    const bool is_json = nlohmann::json::accept(body);
    ASSERT_EQ(!result.tokens.empty(), is_json);
    if (!is_json) {
      ASSERT_EQ(result.text, body);
      continue;
    }
    ++accepted;
    auto expected = nlohmann::json::parse(body);
    expected["refreshToken"] = "H";
    ASSERT_EQ(result.text, expected.dump());
  }
  EXPECT_GT(accepted, 5'000u);  // the pieces make enough JSON to tell
}

}  // namespace
