/*
 * Feeds a table of connect-to entries, with a requested host and port, to connect_target and
 * compares the returned pair; the checks are non-fatal, so one failing row doesn't hide later
 * ones.
 */
#include "realtime/connect_to.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ConnectTarget, TheFirstMatchingEntryDecidesAndEmptyFieldsKeepOrMatchAll) {
  struct Case {
    std::vector<std::string> entries;
    const char *host, *port, *to_host, *to_port;
  };
  const Case cases[] = {
      {{}, "service.test", "443", "service.test", "443"},
      {{"service.test:443:127.0.0.1:8443"}, "service.test", "443", "127.0.0.1", "8443"},
      {{"SERVICE.test:443:127.0.0.1:8443"}, "service.test", "443", "127.0.0.1", "8443"},
      {{"service.test:80:127.0.0.1:8443"}, "service.test", "443", "service.test", "443"},
      {{"other.test:443:127.0.0.1:1", "service.test:443:127.0.0.2:2"}, "service.test", "443", "127.0.0.2", "2"},
      {{"::127.0.0.1:"}, "service.test", "443", "127.0.0.1", "443"},
      {{"service.test:443::9"}, "service.test", "443", "service.test", "9"},
      {{"[::1]:443:[::2]:9"}, "::1", "443", "::2", "9"},
      {{"service.test:443:127.0.0.1"}, "service.test", "443", "service.test", "443"},      // three fields
      {{"service.test:443:127.0.0.1:1:2"}, "service.test", "443", "service.test", "443"},  // five
      {{"[::1:443:127.0.0.1:1"}, "::1", "443", "::1", "443"},                              // no "]"
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the row without entries needs its own label.
    SCOPED_TRACE(c.entries.empty() ? "none" : c.entries.back());
    const auto [host, port] = velmo::realtime::connect_target(c.host, c.port, c.entries);
    EXPECT_EQ(host, c.to_host);
    EXPECT_EQ(port, c.to_port);
  }
}

}  // namespace
