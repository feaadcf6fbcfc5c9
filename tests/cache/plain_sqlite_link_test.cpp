// Linked with the system's plain SQLite ahead of our library, as WebKit's network stack brings it
// into the real program: our calls must still reach SQLCipher, and the plain library's must not.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cache/query_cache.hpp"
#include "test_cache.hpp"

namespace velmo::cache {
namespace {

std::string first_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(16, '\0');
  file.read(bytes.data(), 16);
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

const std::string kPlainHeader("SQLite format 3\0", 16);

// The plain library's entry points, looked up in it by handle so that the names cannot bind to
// the SQLCipher copy inside this executable.
struct PlainSqlite {
  void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  int (*open)(const char*, void**) = nullptr;
  int (*exec)(void*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  int (*close)(void*) = nullptr;
  PlainSqlite() {
    if (library == nullptr) return;
    open = reinterpret_cast<decltype(open)>(dlsym(library, "sqlite3_open"));
    exec = reinterpret_cast<decltype(exec)>(dlsym(library, "sqlite3_exec"));
    close = reinterpret_cast<decltype(close)>(dlsym(library, "sqlite3_close"));
  }
  ~PlainSqlite() {
    if (library) dlclose(library);
  }
};

TEST(SqlCipherLinking, OurFilesAreEncryptedWhilePlainSqliteStaysPlain) {
  PlainSqlite plain;
  ASSERT_NE(plain.library, nullptr) << "the plain SQLite library should be loaded into this process";
  ASSERT_TRUE(plain.open && plain.exec && plain.close);

  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(cache_queries_save(env.caches, "a1", {CachedQuery{"k", "secret words", 5}}, {}).ok());
  close_account_cache(env.caches, "a1");
  const auto ours = first_bytes(env.database("a1"));
  ASSERT_EQ(ours.size(), 16u);
  EXPECT_NE(ours, kPlainHeader);

  // The plain library's own internal calls stay inside it: it writes plain files and knows no
  // cipher pragma.
  const auto other = env.folder.path() / "plain.db";
  void* db = nullptr;
  ASSERT_EQ(plain.open(other.c_str(), &db), 0);
  ASSERT_EQ(plain.exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), 0);
  int rows = 0;
  auto count = [](void* seen, int, char**, char**) -> int {
    ++*static_cast<int*>(seen);
    return 0;
  };
  ASSERT_EQ(plain.exec(db, "PRAGMA cipher_version", count, &rows, nullptr), 0);
  EXPECT_EQ(rows, 0);
  plain.close(db);
  EXPECT_EQ(first_bytes(other), kPlainHeader);
}

}  // namespace
}  // namespace velmo::cache
