// The callback's query carries the authorization code: reading it must leave no copy of the code
// in memory handed back to the heap. This program links the wipe watch, which replaces the global
// allocation functions to look into every block as it is released.
#include <gtest/gtest.h>

#include <string>

#include "oauth/callback_http.hpp"
#include "support/wipe_watch.hpp"

namespace {

// Longer than a string's inline buffer, so every copy of it goes through the heap.
constexpr std::string_view kCodeTail = "left-behind-0123456789abcdef";

TEST(CallbackRequest, LeavesNoCopyOfTheCodeBehind) {
  // Escapes and a "+" make every decoding step produce its own text.
  const std::string codes[] = {
      "plain-" + std::string(kCodeTail),
      "a%2Fb+c%3D-" + std::string(kCodeTail),
      "bad%FF%C3-" + std::string(kCodeTail),
  };
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    const std::string head = "GET /oauth/callback?state=s&code=" + code + "&error=e HTTP/1.1\r\nHost: x\r\n\r\n";
    velmo::testing::arm_wipe_watch(kCodeTail);
    bool read = false;
    {
      const auto request = velmo::oauth::read_callback_request(head);
      read = request && request->code && request->code->view().ends_with(kCodeTail);
    }
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
    EXPECT_TRUE(read);
  }
}

}  // namespace
