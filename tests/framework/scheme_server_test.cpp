/*
 * Checks, case by case, which URIs localhost_path accepts and what path it takes from them.
 */
#include "framework/scheme_server.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

namespace {

TEST(LocalhostPath, GivesThePathOfLocalhostUrisOnly) {
  struct Case {
    const char* uri;
    const char* path;  // nullptr: refused
  };
  const Case cases[] = {
      {"velmo://localhost/index.html", "/index.html"},
      {"velmo://localhost/assets/app.js?v=1#top", "/assets/app.js"},
      {"velmo://localhost/a%20b.css", "/a%20b.css"},  // stays encoded, as the table's keys are
      {"velmo://localhost", ""},
      {"isolation-0123abcd://localhost/index.html", "/index.html"},
      {"velmo://localhost.evil/index.html", nullptr},
      {"velmo:///index.html", nullptr},
      {"velmo:index.html", nullptr},
      {"not a uri", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A null pointer can't be printed as a string, so that case gets a name of its own.
    SCOPED_TRACE(c.uri == nullptr ? "(null)" : c.uri);
    const auto path = velmo::framework::localhost_path(c.uri);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << *path;
      continue;
    }
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.path);
  }
}

}  // namespace
