// The refresh-token swap on its own: which bodies get a handle, and that every other body is left
// byte for byte as it came, whatever the quick scan before the parse made of it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "api_proxy/api_proxy.hpp"

namespace {

using velmo::api_proxy::ApiResponse;
using velmo::api_proxy::RefreshHandles;
using velmo::api_proxy::swap_refresh_tokens;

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
      {R"({"a":"\\\",\"refreshToken\":\"x"})", nullptr},
      {R"({"a":"refreshToken","b":"\"refreshToken\":\"x\""})", nullptr},
      {R"({"a":{"refreshToken":"nested"}})", nullptr},
      {R"({"a":[{"refreshToken":"in an array"}]})", nullptr},
      {R"({"refreshToken":7})", nullptr},
      {R"({"refreshToken":"rth_00000000000000000000000000000000"})", nullptr},
      {R"([{"refreshToken":"rt"}])", nullptr},
      {R"({"refreshToken":"rt")", nullptr},  // cut short: not JSON
      {R"({"refreshToken":"rt"} trailing)", nullptr},
      {"", nullptr},
      // 256 levels in all are parsed, 257 are not.
      {R"({"refreshToken":"rt","a":)" + std::string(255, '[') + std::string(255, ']') + "}", "refreshToken"},
      {R"({"refreshToken":"rt","a":)" + std::string(256, '[') + std::string(256, ']') + "}", nullptr},
      {"refreshToken=rt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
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

}  // namespace
