/*
 * Checks the sync cursor kept in an account's database and the figure for the disk space its files
 * take. The cursor calls need the account's cache to be open, while the usage is worked out from
 * file sizes and is asked for with the cache closed. The time of the last sync is read with SQL,
 * to see that setting the cursor also stamps it.
 */
#include "cache/sync_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "cache/cache_db.hpp"
#include "test_cache.hpp"

namespace velmo::cache {
namespace {

std::string answer_text(const Result<Json>& answer) {
  if (!answer.ok()) return "error: " + answer.error().message;
  return to_compact_json(answer.value());
}

// A failed query and a NULL both give no value, so a check for a present time fails in either
// case.
std::optional<std::int64_t> last_sync_at(Caches& caches) {
  auto answer = run_on_account_cache(caches, "a1", [](Connection& connection) -> Result<Json> {
    auto statement = VELMO_TRY(connection.prepare("SELECT last_sync_at FROM sync_state"));
    VELMO_TRY(statement.step_to_row());
    auto value = VELMO_TRY(statement.column_optional_int64(0));
    return value ? Json(*value) : Json(nullptr);
  });
  if (!answer.ok() || answer.value().is_null()) return std::nullopt;
  return answer.value().get<std::int64_t>();
}

TEST(Cursor, StoresReadsAndClears) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  EXPECT_EQ(answer_text(cache_cursor_get(env.caches, "a1")), "null");
  EXPECT_FALSE(last_sync_at(env.caches));

  struct Case {
    std::optional<std::int64_t> cursor;
    const char* answer;
    const char* stored;
  };
  // The cases share one database and depend on their order: the refused -1 must leave the maximum
  // stored by the case before it. Zero is a real cursor, different from none.
  const Case cases[] = {{0, "null", "0"},
                        {std::numeric_limits<std::int64_t>::max(), "null", "9223372036854775807"},
                        {-1, "error: invalid cursor", "9223372036854775807"},
                        {std::nullopt, "null", "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + std::string(" ") + c.stored);
    EXPECT_EQ(answer_text(cache_cursor_set(env.caches, "a1", c.cursor)), c.answer);
    EXPECT_EQ(answer_text(cache_cursor_get(env.caches, "a1")), c.stored);
    EXPECT_TRUE(last_sync_at(env.caches).has_value());  // also after clearing
  }
}

TEST(Cursor, NeedsAnOpenCache) {
  test::CacheEnvironment env;
  EXPECT_EQ(answer_text(cache_cursor_get(env.caches, "a1")), "error: the account's cache is not open");
  EXPECT_EQ(answer_text(cache_cursor_set(env.caches, "a1", 3)), "error: the account's cache is not open");
  // The cursor is checked before the cache is looked up: the account is just as closed as above,
  // yet the error is about the cursor.
  EXPECT_EQ(answer_text(cache_cursor_set(env.caches, "a1", -3)), "error: invalid cursor");
}

TEST(CacheUsage, SumsTheFourFilesWithoutAnOpenCache) {
  test::CacheEnvironment env;
  EXPECT_EQ(answer_text(cache_usage(env.caches, "a1")), "0");
  ASSERT_TRUE(env.open("a1").ok());
  close_account_cache(env.caches, "a1");
  std::uint64_t expected = 0;
  // Adds up just the files that exist, since closing may leave fewer than four.
  for (const auto& path : cache_file_paths(env.database("a1")))
    if (std::filesystem::exists(path)) expected += std::filesystem::file_size(path);
  // Five bytes written by hand stand in for a journal, so the usage must grow by exactly 5.
  std::ofstream(env.database("a1").string() + "-journal") << "12345";
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(answer_text(cache_usage(env.caches, "a1")), std::to_string(expected + 5));

  // The file exists, so the error comes from the length of the id, 129 characters, and not from a
  // missing file.
  std::ofstream(env.database(std::string(129, 'a'))) << "x";
  EXPECT_EQ(answer_text(cache_usage(env.caches, std::string(129, 'a'))), "error: invalid account id");
  Caches no_folder;
  EXPECT_EQ(answer_text(cache_usage(no_folder, "a1")), "error: no app data directory");
}

}  // namespace
}  // namespace velmo::cache
