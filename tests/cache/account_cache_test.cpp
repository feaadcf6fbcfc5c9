/*
 * Drives the per-account cache against a real temporary folder and an in-memory key store:
 * opening, rebuilding, closing and running jobs on the open connection. The rebuild tests open an
 * account, close it, damage its key or file, and open it again, since an account still open would
 * be answered without looking at either. Answers are compared as text, so one comparison covers
 * both success and the exact error. The sync cursor marks content: a number that survives means
 * the same database, and null means a fresh one.
 */
#include "cache/account_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "cache/cache_db.hpp"
#include "cache/sync_state.hpp"
#include "test_cache.hpp"

namespace velmo::cache {
namespace {

using test::CacheEnvironment;
using namespace std::chrono_literals;

// Folds both outcomes into one string: a success becomes compact JSON such as {"rebuilt":null} and
// a failure "error: " plus its message. It serves cursor and job answers as well as those of an
// opening.
std::string rebuilt(const Result<Json>& answer) {
  if (!answer.ok()) return "error: " + answer.error().message;
  return to_compact_json(answer.value());
}

// Opens the file directly, past the registry, so callers close the account first. std::get throws
// if the opening gave the other alternative, so a key that does not fit ends the test here.
std::int64_t user_version(const std::filesystem::path& path, const std::string& key) {
  auto opened = open_cache_db(path, SecretString(key));
  auto& connection = std::get<Connection>(opened);
  auto statement = connection.prepare("PRAGMA user_version").release_value();
  EXPECT_TRUE(statement.step_to_row().ok());
  return statement.column_int64(0).release_value();
}

TEST(CacheOpen, CreatesKeepsAndReopensTheDatabase) {
  CacheEnvironment env;
  EXPECT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
  ASSERT_TRUE(std::filesystem::exists(env.database("a1")));
  const auto key = env.keys.key("a1");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(is_valid_cache_key(SecretString(*key)));
  // The cursor is the mark looked for after closing and reopening; a rebuilt database would answer
  // null instead of 42.
  ASSERT_TRUE(cache_cursor_set(env.caches, "a1", 42).ok());

  // Already open: answered at once, even with the key store locked.
  env.keys.set_ready(false);
  // The fake store counts a read even when it refuses it, so an unchanged count shows that the
  // second opening did not ask for the key at all.
  const int reads = env.keys.reads;
  EXPECT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
  EXPECT_EQ(env.keys.reads, reads);
  env.keys.set_ready(true);

  ASSERT_TRUE(cache_close(env.caches, "a1").value().is_null());
  EXPECT_EQ(rebuilt(cache_cursor_get(env.caches, "a1")), "error: the account's cache is not open");
  EXPECT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
  EXPECT_EQ(env.keys.key("a1"), key);  // same key, same file, same content
  EXPECT_EQ(rebuilt(cache_cursor_get(env.caches, "a1")), "42");
}

TEST(CacheOpen, FoldersAndFilesArePrivateEvenWhenLeftOpenBefore) {
  // lstat reports on a symbolic link itself and not on its target. The fallback 01000 lies outside
  // the 0777 mask, so a missing file can never equal an expected mode.
  auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 01000u;
  };
  // With this umask new folders would normally come out as 0755 and files as 0644, so the 0700 and
  // 0600 below cannot be a gift of the environment. The umask belongs to the whole process, hence
  // the restore at the end.
  const auto old_umask = ::umask(022);
  {
    CacheEnvironment env;
    ASSERT_TRUE(std::filesystem::create_directories(*env.caches.folder));
    ::chmod(env.caches.folder->c_str(), 0755);  // as an earlier run left it
    EXPECT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
    ASSERT_TRUE(cache_cursor_set(env.caches, "a1", 1).ok());  // a write: the -wal and -shm files exist now
    EXPECT_EQ(mode(*env.caches.folder), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(mode(env.database("a1").string() + suffix), 0600u);
    }
    // Without this close the next opening would be answered from the registry and would not look
    // at the file's mode.
    close_account_cache(env.caches, "a1");

    // A database made by an earlier run with a wider mode is narrowed when it is opened again.
    ::chmod(env.database("a1").c_str(), 0644);
    EXPECT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
    EXPECT_EQ(mode(env.database("a1")), 0600u);
  }
  {
    // A new cache folder and its missing parents are made closed.
    CacheEnvironment env;
    // Two levels are missing here, so the test also catches a parent left at 0755 above a closed
    // last folder.
    env.caches.folder = env.folder / "app" / "cache";
    EXPECT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
    EXPECT_EQ(mode(env.folder / "app"), 0700u);
    EXPECT_EQ(mode(env.folder / "app" / "cache"), 0700u);
  }
  ::umask(old_umask);
}

TEST(CacheOpen, RefusesBadIdsAndAnUnreadyStoreBeforeTouchingFiles) {
  CacheEnvironment env;
  cache::Caches no_folder;
  test::FakeKeySource keys;
  // The ids are empty, 129 characters long, and one with a dot.
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a.b")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rebuilt(env.open(id)), "error: invalid account id");
    // This registry has no folder either, yet the answer speaks of the id: the id is checked
    // first.
    EXPECT_EQ(rebuilt(cache_open(no_folder, keys, id)), "error: invalid account id");
  }
  EXPECT_EQ(rebuilt(cache_open(no_folder, keys, "a1")), "error: no app data directory");
  env.keys.set_ready(false);
  EXPECT_EQ(rebuilt(env.open("a1")), "error: secret storage is not ready");
  // The folder itself is still missing, so the key store is asked whether it is ready before any
  // directory is made.
  EXPECT_FALSE(std::filesystem::exists(*env.caches.folder));
}

TEST(CacheOpen, RebuildsForEachReasonAndStoresTheNewKey) {
  // spoil is a plain function pointer, so the lambdas in the table capture nothing and get the
  // environment as their argument. It runs while the account is closed.
  struct Case {
    const char* name;
    void (*spoil)(CacheEnvironment&);
    const char* answer;
    const char* line;  // expected on the error stream, nullptr: nothing
  };
  // In the first three cases the key is well formed and the trouble only shows in the file, which
  // also gives a line on the error stream. In the last two the key itself is missing or malformed,
  // and the rebuild is silent.
  const Case cases[] = {
      {"another valid key", [](CacheEnvironment& env) { env.keys.set_key("a1", std::string(64, 'b')); },
       R"({"rebuilt":"unreadable"})", "the cache for an account was unusable (Unreadable); rebuilding it\n"},
      {"not a database",
       [](CacheEnvironment& env) { std::ofstream(env.database("a1"), std::ios::trunc) << std::string(8192, 'x'); },
       R"({"rebuilt":"unreadable"})", "the cache for an account was unusable (Unreadable); rebuilding it\n"},
      {"schema version 3",
       [](CacheEnvironment& env) {
         // The right key is used, so only the version is wrong: 3 is one above the 2 a rebuilt
         // database carries. The connection closes when the lambda returns, before the account is
         // opened again.
         auto opened = open_cache_db(env.database("a1"), SecretString(*env.keys.key("a1")));
         ASSERT_TRUE(std::get<Connection>(opened).set_pragma("user_version", std::int64_t{3}).ok());
       },
       R"({"rebuilt":"schema-too-new"})", "the cache for an account was unusable (SchemaTooNew); rebuilding it\n"},
      {"key missing", [](CacheEnvironment& env) { env.keys.set_key("a1", std::nullopt); },
       R"({"rebuilt":"key-missing"})", nullptr},
      {"upper-case key",
       [](CacheEnvironment& env) {
         std::string key = *env.keys.key("a1");
         // The cast is needed because toupper is undefined for negative char values.
         for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // A key that happens to have no letters from a to f would pass through toupper unchanged
         // and stay valid; the extra "A" spoils it in that case too.
         env.keys.set_key("a1", key.find_first_of("ABCDEF") == std::string::npos ? key + "A" : key);
       },
       R"({"rebuilt":"key-missing"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheEnvironment env;
    ASSERT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
    ASSERT_TRUE(cache_cursor_set(env.caches, "a1", 7).ok());
    close_account_cache(env.caches, "a1");
    c.spoil(env);
    // Taken after the damage, so the later comparison is with the key the opening actually met.
    // For "key missing" this is an empty optional.
    const auto spoiled_key = env.keys.key("a1");

    ::testing::internal::CaptureStderr();
    const auto answer = env.open("a1");
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rebuilt(answer), c.answer);
    EXPECT_EQ(line, c.line ? c.line : "");
    const auto key = env.keys.key("a1");
    ASSERT_TRUE(key.has_value());
    EXPECT_NE(key, spoiled_key);
    EXPECT_TRUE(is_valid_cache_key(SecretString(*key)));
    EXPECT_EQ(rebuilt(cache_cursor_get(env.caches, "a1")), "null");  // a fresh database
    // user_version opens the file itself, so the registry's connection is closed first. That it
    // opens with the stored key also shows that key and new file belong together.
    close_account_cache(env.caches, "a1");
    EXPECT_EQ(user_version(env.database("a1"), *key), 2);
  }
}

// With neither key nor file there is nothing to lose, so the first opening reports null;
// "key-missing" is for a file whose key has gone.
TEST(CacheOpen, KeyMissingWithoutAFileIsNoRebuild) {
  CacheEnvironment env;
  EXPECT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
  EXPECT_EQ(env.keys.stores, 1);
}

// A new key is stored before the old file goes: if storing fails, the file and the old key stay.
TEST(CacheOpen, AFailedKeyStoreDeletesNothing) {
  struct Case {
    const char* name;
    void (*spoil)(CacheEnvironment&);
  };
  // Both ways to a rebuild are tried: one finds no key, the other finds a valid key that does not
  // open the file. Each needs a new key stored, and that is the step made to fail.
  const Case cases[] = {
      {"key missing", [](CacheEnvironment& env) { env.keys.set_key("a1", std::nullopt); }},
      {"unreadable", [](CacheEnvironment& env) { env.keys.set_key("a1", std::string(64, 'c')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheEnvironment env;
    ASSERT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
    close_account_cache(env.caches, "a1");
    c.spoil(env);
    const auto size = std::filesystem::file_size(env.database("a1"));
    env.keys.fail_stores_with("too-many-accounts");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rebuilt(env.open("a1")), "error: too-many-accounts");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::filesystem::exists(env.database("a1")));
    EXPECT_EQ(std::filesystem::file_size(env.database("a1")), size);
    // A failed opening must not leave an entry in the registry, or the account would count as
    // open.
    EXPECT_TRUE(env.caches.open.empty());
  }
}

TEST(CacheOpen, AFileThatCannotBeDeletedIsTheAnswer) {
  CacheEnvironment env;
  ASSERT_EQ(rebuilt(env.open("a1")), R"({"rebuilt":null})");
  close_account_cache(env.caches, "a1");
  env.keys.set_key("a1", std::nullopt);
  const auto wal = env.database("a1").string() + "-wal";
  std::filesystem::remove(wal);
  // A folder with something in it cannot be removed the way a file is, whatever rights the user
  // has, so putting one at the -wal path makes that deletion fail.
  std::filesystem::create_directories(std::filesystem::path(wal) / "held");
  // rfind with position 0 tests for a prefix; the system's own error text follows the colon and
  // may differ.
  EXPECT_EQ(rebuilt(env.open("a1")).rfind("error: could not delete " + wal + ": ", 0), 0u);
  // The main file has already gone when the -wal deletion fails.
  EXPECT_FALSE(std::filesystem::exists(env.database("a1")));
}

// Eight threads race for an account with neither key nor file. Unserialised, two of them could
// each make a key, leaving a file encrypted with one and the other in the store.
TEST(CacheOpen, ConcurrentOpeningsOfOneAccountAreSerialised) {
  CacheEnvironment env;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (rebuilt(env.open("a1")) == R"({"rebuilt":null})") ++ok;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(env.keys.stores, 1);  // one opening made the key, the others found it open
  // The bookkeeping for openings in progress must be empty once all threads are done.
  EXPECT_TRUE(env.caches.opening.empty());
}

TEST(RunOnAccountCache, AJobRunningDuringCloseFinishesAndTheNextOneFails) {
  CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  // The two flags fix the order: the job enters, the main thread closes the account, and only then
  // does the job write.
  std::atomic<bool> inside{false};
  std::atomic<bool> closed{false};
  std::thread job([&] {
    auto answer = run_on_account_cache(env.caches, "a1", [&](Connection& connection) -> Result<Json> {
      inside = true;
      while (!closed) std::this_thread::sleep_for(1ms);
      VELMO_TRY(connection.execute("UPDATE sync_state SET cursor = 5 WHERE id = 1"));
      return Json("done");
    });
    EXPECT_EQ(rebuilt(answer), R"("done")");
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  // The job cannot end before closed is set on the next line, so a close that waited for running
  // jobs would hang here.
  EXPECT_TRUE(cache_close(env.caches, "a1").ok());
  closed = true;
  job.join();
  EXPECT_EQ(rebuilt(cache_cursor_get(env.caches, "a1")), "error: the account's cache is not open");
  ASSERT_TRUE(env.open("a1").ok());
  EXPECT_EQ(rebuilt(cache_cursor_get(env.caches, "a1")), "5");  // the job's change was kept
}

TEST(RunOnAccountCache, AccountsRunInParallelAndOneAccountsJobsInSequence) {
  CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(env.open("a2").ok());

  // Each job waits for the other account's job to be inside too: only parallel jobs get there.
  std::atomic<int> inside{0};
  // inside is never counted down, so two jobs that overlap both see 2. Run one after the other,
  // the first would give up with 1 and answer false while the second saw 2, which is why both
  // answers are checked.
  auto meet = [&](Connection&) -> Result<Json> {
    ++inside;
    // The deadline turns a lack of parallelism into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (inside < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return Json(inside.load() >= 2);
  };
  Result<Json> first = Json(nullptr), second = Json(nullptr);
  std::thread a([&] { first = run_on_account_cache(env.caches, "a1", meet); });
  std::thread b([&] { second = run_on_account_cache(env.caches, "a2", meet); });
  a.join();
  b.join();
  EXPECT_EQ(rebuilt(first), "true");
  EXPECT_EQ(rebuilt(second), "true");

  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 8; ++i)
    jobs.emplace_back([&] {
      auto answer = run_on_account_cache(env.caches, "a1", [&](Connection&) -> Result<Json> {
        const int now = ++running;
        if (now > most) most = now;
        // Staying inside for a moment gives overlapping jobs time to be counted together; in
        // sequence running never goes above 1.
        std::this_thread::sleep_for(2ms);
        --running;
        return Json(nullptr);
      });
      EXPECT_TRUE(answer.ok());
    });
  for (auto& job : jobs) job.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(RunOnAccountCache, AThrowingJobRollsBackAndReleasesItsLock) {
  CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  auto answer = run_on_account_cache(env.caches, "a1", [](Connection& connection) -> Result<Json> {
    auto transaction = VELMO_TRY(Transaction::begin(connection));
    VELMO_TRY(connection.execute("UPDATE sync_state SET cursor = 9 WHERE id = 1"));
    // Unwinding destroys the uncommitted transaction, which undoes the update. The exception does
    // not leave run_on_account_cache but becomes a fixed error text, without the word "bug".
    throw std::runtime_error("bug");
  });
  EXPECT_EQ(rebuilt(answer), "error: " + std::string(kJobFailedText));
  // This needs the same account's lock, so it also shows that the throwing job gave it up.
  EXPECT_EQ(rebuilt(cache_cursor_get(env.caches, "a1")), "null");
}

TEST(RunOnAccountCache, AFailedStatementRollsBackTheWholeTransaction) {
  CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  auto answer = run_on_account_cache(env.caches, "a1", [](Connection& connection) -> Result<Json> {
    auto transaction = VELMO_TRY(Transaction::begin(connection));
    VELMO_TRY(connection.execute("UPDATE sync_state SET cursor = 9 WHERE id = 1"));
    // The table admits only the row with id 1, so this insert breaks its CHECK. VELMO_TRY returns
    // at once, the commit is not reached, and the valid update before it is undone as well.
    VELMO_TRY(connection.execute("INSERT INTO sync_state (id) VALUES (2)"));
    VELMO_TRY(transaction.commit());
    return Json(nullptr);
  });
  EXPECT_EQ(rebuilt(answer), "error: CHECK constraint failed: id = 1");
  EXPECT_EQ(rebuilt(cache_cursor_get(env.caches, "a1")), "null");
}

}  // namespace
}  // namespace velmo::cache
