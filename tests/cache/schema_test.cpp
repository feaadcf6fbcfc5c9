#include "cache/schema.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cache/cache_db.hpp"
#include "cache/connection.hpp"
#include "test_cache.hpp"

namespace velmo::cache {
namespace {

// SQLCipher takes a raw key as 64 hex digits, and 'a' is one, so this is a well-formed key.
const SecretString& test_key() {
  static const SecretString key(std::string(64, 'a'));
  return key;
}

// A keyed connection with no migration run: what an older or newer program left behind.
Connection raw_connection(const std::filesystem::path& path) {
  auto connection = Connection::open(path).release_value();
  // The key has to be set before anything reads the file, because SQLCipher needs it for the first
  // page. EXPECT is used since GoogleTest's ASSERT works only in functions that return void.
  EXPECT_TRUE(connection.set_raw_key(test_key()).ok());
  return connection;
}

// Reads the first column of the first row. A value of another type gives -1, which no caller
// expects, so the caller's comparison fails too.
std::int64_t query_int(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql).release_value();
  EXPECT_TRUE(statement.step_to_row().ok()) << sql;
  auto value = statement.column_int64(0);
  // The streamed text is evaluated only when the check fails, so asking for the error here is
  // fine.
  EXPECT_TRUE(value.ok()) << sql << ": " << value.error().message;
  return value.ok() ? value.value() : -1;
}

std::set<std::string> schema_objects(Connection& connection) {
  std::set<std::string> names;
  // The type is part of the name, as in "table threads", so an index cannot pass for a table.
  // Objects that SQLite makes for itself, such as automatic indexes, start with sqlite_ and are
  // left out.
  auto statement = connection.prepare("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")
                       .release_value();
  while (statement.step().value()) names.insert(statement.column_text(0).value());
  return names;
}

TEST(MigrateCache, ANewFileEndsAtVersionTwoWithEveryObject) {
  velmo::testing::TempDir folder;
  auto opened = open_cache_db(folder.path() / "new.db", test_key());
  ASSERT_TRUE(std::holds_alternative<Connection>(opened));
  auto& connection = std::get<Connection>(opened);
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 2);
  const auto objects = schema_objects(connection);
  // Checks presence and not an exact set, because the full-text table brings shadow tables of its
  // own.
  for (const char* expected :
       {"table threads", "index threads_by_date", "table emails", "index emails_by_thread",
        "index emails_by_body_use", "table labels", "table contacts", "table outbox", "table sync_state",
        "table emails_fts", "trigger emails_fts_insert", "trigger emails_fts_delete", "trigger emails_fts_update",
        "table query_cache", "index query_cache_by_age", "table sends", "table send_files", "table intent_state",
        "table intent_problems"})
    EXPECT_TRUE(objects.count(expected)) << expected;
  // The migration must also leave the one starting row, with nothing synced and no cap.
  EXPECT_EQ(query_int(connection,
                      "SELECT count(*) FROM sync_state WHERE id = 1 AND cursor IS NULL AND last_sync_at IS NULL "
                      "AND cached_bytes = 0 AND storage_cap_bytes IS NULL"),
            1);
  // Counts without the condition, so that a second, different row would be noticed.
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM sync_state"), 1);
}

TEST(MigrateCache, TheSchemaRefusesWhatItsChecksForbid) {
  velmo::testing::TempDir folder;
  auto opened = open_cache_db(folder.path() / "new.db", test_key());
  auto& connection = std::get<Connection>(opened);
  // The first is refused for its id, the second because row 1 already exists, the third for its
  // state.
  const char* refused[] = {
      "INSERT INTO sync_state (id) VALUES (2)",
      "INSERT INTO sync_state (id) VALUES (1)",
      "INSERT INTO sends (op_id, account_id, kind, payload, state, created_at, updated_at) "
      "VALUES ('o', 'a', 'k', '{}', 'lost', 0, 0)",
  };
  for (const char* sql : refused) EXPECT_FALSE(connection.execute(sql).ok()) << sql;
  // The same insert with the state 'paused' goes through, which shows that the state was the
  // reason for the refusal above.
  EXPECT_TRUE(connection
                  .execute("INSERT INTO sends (op_id, account_id, kind, payload, state, created_at, updated_at) "
                           "VALUES ('o', 'a', 'k', '{}', 'paused', 0, 0)")
                  .ok());
}

TEST(MigrateCache, TheFullTextIndexFollowsTheEmails) {
  velmo::testing::TempDir folder;
  auto opened = open_cache_db(folder.path() / "new.db", test_key());
  auto& connection = std::get<Connection>(opened);
  // Written to emails alone; the triggers have to carry the subject into the index.
  ASSERT_TRUE(connection
                  .execute("INSERT INTO emails (id, thread_id, seq, direction, from_addr, to_addr, subject, is_read, "
                           "is_starred, category, attachments, labels, created_at, synced_at) VALUES ('e1', 't', 1, "
                           "'in', 'ana@example.com', 'me@example.com', 'Crème brûlée', 0, 0, 'inbox', '[]', '[]', "
                           "'now', 0)")
                  .ok());
  const std::string match = "SELECT count(*) FROM emails_fts WHERE emails_fts MATCH ";
  EXPECT_EQ(query_int(connection, match + "'creme'"), 1);  // diacritics removed
  ASSERT_TRUE(connection.execute("UPDATE emails SET subject = 'Tarte' WHERE id = 'e1'").ok());
  // An update must take the old words out of the index as well as add the new ones.
  EXPECT_EQ(query_int(connection, match + "'creme'"), 0);
  EXPECT_EQ(query_int(connection, match + "'tarte'"), 1);
  ASSERT_TRUE(connection.execute("DELETE FROM emails").ok());
  EXPECT_EQ(query_int(connection, match + "'tarte'"), 0);
}

TEST(MigrateCache, AVersionOneFileGetsScriptTwoAndKeepsItsRows) {
  velmo::testing::TempDir folder;
  const auto path = folder.path() / "old.db";
  {
    // The inner block closes this connection before open_cache_db opens the same file.
    auto connection = raw_connection(path);
    ASSERT_TRUE(connection.execute(schema_script(1)).ok());
    // The script was run by hand, so the version has to be set by hand too; left at 0, the file
    // would count as new.
    ASSERT_TRUE(connection.execute("PRAGMA user_version=1").ok());
    ASSERT_TRUE(connection
                    .execute("INSERT INTO outbox (op_id, position, type, entity_id, created_at) "
                             "VALUES ('op1', 0, 'archive', 't1', 5)")
                    .ok());
    ASSERT_TRUE(connection.execute("UPDATE sync_state SET cursor = 77").ok());
  }
  auto opened = open_cache_db(path, test_key());
  ASSERT_TRUE(std::holds_alternative<Connection>(opened));
  auto& connection = std::get<Connection>(opened);
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 2);
  // The old row survives and simply has no account.
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM outbox WHERE op_id = 'op1' AND account_id IS NULL"), 1);
  // The cursor shows that the sync_state row was kept and not replaced by a fresh starting row.
  EXPECT_EQ(query_int(connection, "SELECT cursor FROM sync_state"), 77);
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM query_cache"), 0);
}

TEST(MigrateCache, ANewerFileIsRefusedUnchanged) {
  velmo::testing::TempDir folder;
  const auto path = folder.path() / "newer.db";
  {
    auto connection = raw_connection(path);
    ASSERT_TRUE(connection.execute("CREATE TABLE future (x); PRAGMA user_version=3").ok());
  }
  // Calls migrate_cache directly, so the connection stays at hand to look at the file after the
  // refusal.
  auto connection = raw_connection(path);
  auto failure = migrate_cache(connection);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, CacheOpenError::Kind::Unusable);
  // The reason tells a file from a newer program apart from a migration that merely failed, as in
  // the next test.
  EXPECT_EQ(failure->reason, RebuildReason::SchemaTooNew);
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 3);
  // An exact set: not one table of either script was added.
  EXPECT_EQ(schema_objects(connection), std::set<std::string>{"table future"});
}

TEST(MigrateCache, AFailureInsideScriptTwoLeavesVersionOne) {
  velmo::testing::TempDir folder;
  const auto path = folder.path() / "clash.db";
  auto connection = raw_connection(path);
  ASSERT_TRUE(connection.execute(schema_script(1)).ok());
  // Script two creates intent_state itself, so the table made here lets it start and then fail on
  // the name.
  ASSERT_TRUE(connection.execute("PRAGMA user_version=1; CREATE TABLE intent_state (x)").ok());
  auto failure = migrate_cache(connection);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, CacheOpenError::Kind::Failed);
  EXPECT_EQ(failure->text, "table intent_state already exists");
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 1);
  // Tables that script two creates must be absent after the failure, so its work is undone as a
  // whole.
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM sqlite_master WHERE name IN ('query_cache', 'sends')"), 0);
  // A transaction left open would keep the file locked and make the next BEGIN on this connection
  // fail.
  EXPECT_FALSE(connection.in_transaction());
}

}  // namespace
}  // namespace velmo::cache
