/*
 * Checks with fixed paths, and once with the running test, that is_release_install answers false
 * for a program inside the build tree or an unknown one.
 */
#include "notifications/release_install.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

namespace {

TEST(IsReleaseInstall, AProgramInsideItsBuildTreeIsADevelopmentBuild) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> executable;
    bool release;
  };
  // The sibling case needs a comparison by whole path components: "/src/app/build" is a prefix of
  // "/src/app/build-asan/velmo-mail" as text, but not as a folder.
  const Case cases[] = {
      {"unknown executable", std::nullopt, false},
      {"in the tree's top", "/src/app/build/velmo-mail", false},
      {"deeper in the tree", "/src/app/build/tests/tools/velmo-invoke", false},
      {"a sibling tree whose name starts alike", "/src/app/build-asan/velmo-mail", true},
      {"installed", "/usr/bin/velmo-mail", true},
      {"a folder of the same name elsewhere", "/opt/build/velmo-mail", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmo::notifications::is_release_install(c.executable, "/src/app/build"), c.release);
  }
  // This test itself runs from the build tree.
  EXPECT_FALSE(velmo::notifications::is_release_install());
}

}  // namespace
