// The real program, built with the API client's test seams, against the fake service: the page's
// api_fetch passes the isolation frame, the permission check and the proxy, and the answer reaches
// the page with its refresh token replaced by a handle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_service.hpp"
#include "support/private_home.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ServiceEndToEnd, ThePageCallsTheServiceAndSeesAHandleForTheToken) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  if (std::string_view(VELMO_SERVICE_HOST) != "my.velmo.example")
    GTEST_SKIP() << "the stand-in page calls the service at the default build's origin";
  velmo::testing::TempDir temp;
  velmo::testing::use_private_home(temp.path());
  ::setenv("VELMO_WEB_CONSOLE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  const auto data = temp / "data" / "io.velmomail.desktop.app";
  std::filesystem::create_directories(data);
  std::ofstream(data / "secret-storage.json") << "{\n  \"fallback\": \"memory\"\n}";

  // The program's built-in service origin, served by the fake.
  velmo::testing::FakeService service({.host_names = {VELMO_SERVICE_HOST}});
  ::setenv("VELMO_TEST_API_CA_FILE", service.ca_file().c_str(), 1);
  ::setenv("VELMO_TEST_API_CONNECT_TO", service.connect_to(VELMO_SERVICE_HOST).c_str(), 1);

  velmo::testing::Program program(VELMO_SEAMED_PROGRAM, {});
  const std::string line = program.wait_for("velmo probe service call: ", 60s);
  ASSERT_NE(line, "") << "the page did not report its service call";
  const std::string shown = line.substr(line.find("velmo probe service call: ") + 26);
  // {"accessToken":"at-1","refreshToken":"rth_<32 hex>","userId":"u1"}, members sorted by name.
  EXPECT_TRUE(shown.starts_with(R"(200 {"accessToken":"at-1","refreshToken":"rth_)")) << shown;
  EXPECT_TRUE(shown.ends_with(R"(","userId":"u1"})")) << shown;
  EXPECT_EQ(shown.size(), std::string(R"(200 {"accessToken":"at-1","refreshToken":"","userId":"u1"})").size() + 36);
  EXPECT_EQ(shown.find("rt-secret"), std::string::npos);

  bool asked = false;
  for (const auto& received : service.received())
    asked = asked || (received.method == "GET" && received.target == "/api/tokens/refreshToken");
  EXPECT_TRUE(asked);
}

}  // namespace
