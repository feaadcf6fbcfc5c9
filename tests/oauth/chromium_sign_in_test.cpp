// The whole sign-in with a real browser: headless Chromium opens the authorization page on the
// fake service (over TLS, its key pinned for this browser profile only), follows the service's
// redirect to the loopback listener, and the runner answers the callback's values.
#include <gtest/gtest.h>

#include <filesystem>

#include "oauth/loopback_client.hpp"
#include "oauth/pkce.hpp"
#include "oauth/runner.hpp"
#include "support/fake_service.hpp"

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

TEST(ChromiumSignIn, TheBrowserComesBackToTheListener) {
  if (!std::filesystem::exists(kChromium))
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it); the browser sign-in is not run";
  const std::string origin = VELMO_SERVICE_ORIGIN;
  const std::string host = origin.substr(origin.find("://") + 3);
  velmo::testing::FakeService service({.host_names = {host}});

  velmo::testing::TempDir home;
  const std::string state = "chromium-state-0123456789";
  auto runner = velmo::testing::start_runner(home, velmo::testing::authorize_url(origin, state));
  const std::string opened = velmo::testing::opened_url(*runner);
  const auto port = velmo::testing::redirect_port(opened);
  ASSERT_NE(port, 0);

  // Only loopback: the service's host goes to the fake, every other name fails to resolve. The
  // browser's own temporary folders (its singleton socket among them, which it leaves behind when
  // stopped) go to a folder of the test's, removed with it.
  const auto browser_tmp = home / "tmp";
  std::filesystem::create_directories(browser_tmp);
  velmo::testing::Program browser(
      "/usr/bin/env",
      {"TMPDIR=" + browser_tmp.string(), kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-proxy-server", "--user-data-dir=" + (home / "chromium").string(),
                  "--ignore-certificate-errors-spki-list=" + service.server_spki_hash(),
                  "--host-resolver-rules=MAP " + host + " 127.0.0.1:" + std::to_string(service.port()) +
                      ", MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                  opened});

  const std::string answer = runner->wait_for("{\"ok\":", std::chrono::seconds(90));
  EXPECT_EQ(answer, "{\"ok\":{\"code\":\"" + std::string(velmo::testing::kAuthorizationCode) + "\",\"state\":\"" +
                        state + "\",\"error\":null,\"redirectUri\":\"http://127.0.0.1:" + std::to_string(port) +
                        "/oauth/callback\"}}")
      << "runner: " << testing::PrintToString(runner->lines());
  bool authorized = false;
  for (const auto& request : service.received())
    authorized = authorized || request.target.starts_with("/oauth/authorize?");
  EXPECT_TRUE(authorized);
  EXPECT_EQ(runner->wait_exit(), 0);
}

}  // namespace
