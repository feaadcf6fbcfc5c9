// Reads a file our code wrote with Debian's `sqlcipher` shell and the raw key: the file format is
// checked by a program we did not write.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cache/query_cache.hpp"
#include "cache/sync_state.hpp"
#include "test_cache.hpp"

namespace velmo::cache {
namespace {

// The shell reads its statements from the script, and its error output is joined to the normal
// output, so that failures can be matched as text. The paths stand in single quotes and must not
// contain one.
std::string run_shell(const std::filesystem::path& database, const std::filesystem::path& script) {
  const std::string command = "sqlcipher -batch '" + database.string() + "' < '" + script.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot start sqlcipher";
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(SqlCipherShell, ReadsOurFileWithTheRawKey) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(cache_queries_save(env.caches, "a1", {CachedQuery{"inbox", Json{{"n", 3}, {"a", "é"}}, 77}}, {}).ok());
  ASSERT_TRUE(cache_cursor_set(env.caches, "a1", 12).ok());
  // Closed first, so that the shell works on a file that no connection of ours holds.
  close_account_cache(env.caches, "a1");

  const auto script = env.folder.path() / "read.sql";
  // The x'...' form gives the key's hex digits directly, with no derivation from a passphrase. The
  // stream is a temporary, so the script is written out and closed at the end of this statement,
  // before the shell starts.
  std::ofstream(script) << "PRAGMA key = \"x'" << *env.keys.key("a1") << "'\";\n"
                        << "PRAGMA user_version;\n"
                        << "SELECT key, value, updated_at FROM query_cache;\n"
                        << "SELECT cursor FROM sync_state;\n";
  EXPECT_EQ(run_shell(env.database("a1"), script), "ok\n2\ninbox|{\"a\":\"é\",\"n\":3}|77\n12\n");

  // A wrong key reads nothing.
  std::ofstream(script, std::ios::trunc) << "PRAGMA key = \"x'" << std::string(64, '0') << "'\";\n"
                                         << "PRAGMA user_version;\n";
  // Setting a key checks nothing by itself; the error comes from the first read, here of
  // user_version.
  EXPECT_NE(run_shell(env.database("a1"), script).find("file is not a database"), std::string::npos);
}

}  // namespace
}  // namespace velmo::cache
