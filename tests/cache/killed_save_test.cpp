// A save killed part-way must leave the old entries or the new ones, never a mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cache/query_cache.hpp"
#include "test_cache.hpp"

namespace velmo::cache {
namespace {

// With a 4096-byte pad in each entry a save writes about 4 MB, long enough for a kill to land
// inside it.
constexpr int kEntries = 1000;

// Every round uses the same keys k0 to k999, so a save replaces all entries of the round before,
// and a partial one would show two round numbers.
std::vector<CachedQuery> round_entries(int round) {
  std::vector<CachedQuery> entries;
  const std::string pad(4096, static_cast<char>('a' + round % 26));
  for (int i = 0; i < kEntries; ++i)
    entries.push_back(CachedQuery{"k" + std::to_string(i), Json{{"round", round}, {"pad", pad}}, 1000 + i});
  return entries;
}

// The one round all entries belong to, or -1 for a mix or a wrong count.
int stored_round(test::CacheEnvironment& env) {
  EXPECT_TRUE(env.open("a1").ok());
  auto loaded = test::as_tree(cache_queries_load(env.caches, "a1"));
  // The parent holds no open database at the next fork; a SQLite connection must not be carried
  // into a child process.
  close_account_cache(env.caches, "a1");
  if (!loaded.ok() || loaded.value().size() != kEntries) return -1;
  const int round = loaded.value()[0]["value"]["round"].get<int>();
  for (const auto& entry : loaded.value())
    if (entry["value"]["round"] != round) return -1;
  return round;
}

TEST(KilledSave, LeavesTheOldOrTheNewEntries) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(env.open("timing").ok());
  ASSERT_TRUE(cache_queries_save(env.caches, "a1", round_entries(0), {}).ok());
  const auto started = std::chrono::steady_clock::now();
  // Measures a full save on this machine; the kill delays are fractions of it. If it takes 40 ms,
  // 0.25 kills after 10 ms.
  ASSERT_TRUE(cache_queries_save(env.caches, "timing", round_entries(0), {}).ok());
  const auto save_time = std::chrono::steady_clock::now() - started;
  close_account_cache(env.caches, "a1");
  close_account_cache(env.caches, "timing");

  int current = 0;
  int killed_before_commit = 0;
  const double fractions[] = {0.0, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 1.0, 2.0};
  for (int round = 1; round <= static_cast<int>(std::size(fractions)); ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      Caches caches;
      caches.folder = env.caches.folder;
      // Built before the signal to the parent, so that the delay covers the save alone.
      const auto entries = round_entries(round);
      if (!cache_open(caches, env.keys, "a1").ok()) _exit(2);
      const char go = 1;
      if (write(ready[1], &go, 1) != 1) _exit(3);
      const bool saved = cache_queries_save(caches, "a1", entries, {}).ok();
      // _exit skips the test framework's cleanup in the child; codes 2, 3 and 4 tell which step
      // failed.
      _exit(saved ? 0 : 4);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking.
    close(ready[1]);
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(save_time * fractions[round - 1]);
    kill(child, SIGKILL);
    int status = 0;
    // Waiting ensures the child and its file locks are gone before the database is opened again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    const int found = stored_round(env);
    ASSERT_TRUE(found == current || found == round) << "found " << found << ", before " << current;
    if (found == current) ++killed_before_commit;
    // If round 3 is killed early, current stays 2 and round 4 must find 2 or 4.
    current = found;
  }
  // At least the kill right after the start lands before the commit.
  EXPECT_GT(killed_before_commit, 0);
}

}  // namespace
}  // namespace velmo::cache
