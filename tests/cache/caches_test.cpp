/*
 * Checks the file side of the caches without opening a database: how an account id becomes a path,
 * and how the files belonging to it are deleted. Plain files with an "x" in them are enough,
 * because deletion goes by name. Closing is tried with ids that were never opened.
 */
#include "cache/caches.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace velmo::cache {
namespace {

TEST(AccountCachePath, ChecksTheIdFirstThenTheFolder) {
  Caches with_folder;
  with_folder.folder = std::filesystem::path("base") / "cache";
  Caches without_folder;
  struct Case {
    const char* id;
    const char* expected;  // nullptr: the path
  };
  // Must outlive the table, which keeps just a pointer to its characters.
  const std::string long_id(129, 'a');
  const Case cases[] = {{"a1", nullptr},
                        {"A-z_09", nullptr},
                        {"", "invalid account id"},
                        {"a.b", "invalid account id"},
                        {"a/b", "invalid account id"},
                        {long_id.c_str(), "invalid account id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto path = account_cache_path(with_folder, c.id);
    auto missing = account_cache_path(without_folder, c.id);
    // A bad id gives the same error with and without a folder, which proves that the id is checked
    // first. A good id such as "a1" gives velmo-a1.db in the folder, or the folder error.
    if (c.expected) {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().message, c.expected);
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error().message, c.expected);
      continue;
    }
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path.value(), *with_folder.folder / ("velmo-" + std::string(c.id) + ".db"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "no app data directory");
  }
  EXPECT_TRUE(account_cache_path(with_folder, std::string(128, 'a')).ok());
}

TEST(DeleteCacheFiles, RemovesAllFourAndSkipsMissingOnes) {
  velmo::testing::TempDir folder;
  const auto db = folder.path() / "velmo-a1.db";
  // The "-shm" file is left out on purpose, so the first deletion already has to skip a missing
  // one.
  for (const auto& path : {db, std::filesystem::path(db.string() + "-wal"), std::filesystem::path(db.string() + "-journal")})
    std::ofstream(path) << "x";
  ASSERT_TRUE(delete_cache_files(db).ok());
  for (const auto& path : cache_file_paths(db)) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(delete_cache_files(db).ok());  // nothing left: still fine
}

TEST(DeleteCacheFiles, StopsAtTheFirstFailureAndNamesTheFile) {
  velmo::testing::TempDir folder;
  const auto db = folder.path() / "velmo-a1.db";
  const auto paths = cache_file_paths(db);
  std::ofstream(paths[0]) << "x";
  // The filled folder at index 2 makes deletion stop there. Index 0 is already gone by then, index
  // 1 never existed and is skipped, and index 3 must remain.
  std::filesystem::create_directories(paths[2] / "busy");  // a "-shm" that cannot be removed
  std::ofstream(paths[3]) << "x";
  auto result = delete_cache_files(db);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("could not delete " + paths[2].string() + ": ", 0), 0u)
      << result.error().message;
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
  EXPECT_TRUE(std::filesystem::exists(paths[3]));
}

// Closing takes any text without checking it as an id, and looking up an unknown one must not add
// an entry.
TEST(CloseAccountCache, UnknownIdsAreLeftAlone) {
  Caches caches;
  close_account_cache(caches, "never-opened");
  close_account_cache(caches, "not valid!");
  EXPECT_TRUE(caches.open.empty());
}

}  // namespace
}  // namespace velmo::cache
