// A sign-in in the headless command runner, with the test as the browser: the runner prints the
// URL its opener is given, the test sends the callback to the listener that URL names.
#include <gtest/gtest.h>

#include "oauth/loopback_client.hpp"
#include "oauth/pkce.hpp"
#include "oauth/runner.hpp"

namespace {

TEST(InvokeSignIn, TheTestPlaysTheBrowser) {
  velmo::testing::TempDir home;
  const std::string state = "runner-state-0123456789";
  auto runner = velmo::testing::start_runner(home, velmo::testing::authorize_url(VELMO_SERVICE_ORIGIN, state));
  const std::string opened = velmo::testing::opened_url(*runner);
  const auto port = velmo::testing::redirect_port(opened);
  ASSERT_NE(port, 0);

  velmo::testing::LoopbackClient browser(port);
  const std::string response = browser.request(velmo::testing::callback_get("code=abc&state=" + state));
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(runner->wait_for("{\"ok\":"),
            "{\"ok\":{\"code\":\"abc\",\"state\":\"" + state +
                "\",\"error\":null,\"redirectUri\":\"http://127.0.0.1:" + std::to_string(port) + "/oauth/callback\"}}");
  EXPECT_EQ(runner->wait_exit(), 0);
}

}  // namespace
