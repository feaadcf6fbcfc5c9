// See store_reference.hpp. VELMO_REFERENCE_SQLCIPHER picks the library's header.
#ifdef VELMO_REFERENCE_SQLCIPHER
#include <sqlcipher/sqlite3.h>
#else
#include <sqlite3.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "store_reference.hpp"

namespace velmo::bench::VELMO_REFERENCE {
namespace {

// Without a handle there is no message to ask for, so a fixed text is printed. The process then
// ends at once, since a figure taken after a failed statement would mean nothing.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "reference: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
  std::abort();
}

// Accepts SQLITE_OK alone. The results of sqlite3_step, where success is SQLITE_ROW or
// SQLITE_DONE, are judged in step() instead.
void check(sqlite3* db, int code, const char* what) {
  if (code != SQLITE_OK) fail(db, what);
}

// Runs text that may hold several statements, as a schema script can, and discards any rows. The
// SQL itself serves as the error text.
void execute(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

// Owns one prepared statement from construction to finalize. The binding calls return the object,
// so a row reads as one chain ending in run(). Parameters are counted from 1 and columns from 0,
// as in SQLite.
class Statement {
 public:
  // The length is passed along because a string_view need not end in a NUL byte.
  Statement(sqlite3* db, std::string_view sql) : m_db(db) {
    check(db, sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr), "prepare");
  }
  ~Statement() { sqlite3_finalize(m_statement); }
  // SQLITE_STATIC makes SQLite keep the pointer and copy nothing, so the text must stay alive and
  // unchanged until the statement has run.
  Statement& text(int index, std::string_view text) {
    check(m_db, sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8), "bind");
    return *this;
  }
  Statement& optional_text(int index, const std::optional<std::string>& value) {
    if (value) return text(index, *value);
    // NULL has to be bound explicitly, because a reset keeps earlier bindings. If row 0 had as_of
    // 42 and row 1 none, row 1 would otherwise be stored with 42.
    check(m_db, sqlite3_bind_null(m_statement, index), "bind");
    return *this;
  }
  Statement& integer(int index, std::int64_t value) {
    check(m_db, sqlite3_bind_int64(m_statement, index, value), "bind");
    return *this;
  }
  Statement& optional_integer(int index, std::optional<std::int64_t> value) {
    if (value) return integer(index, *value);
    check(m_db, sqlite3_bind_null(m_statement, index), "bind");
    return *this;
  }
  // True means that a row is ready to read, false that the statement is finished. Any other code,
  // a lock that outlasts the busy timeout included, ends the process.
  bool step() {
    const int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) return true;
    if (code != SQLITE_DONE) fail(m_db, "step");
    return false;
  }
  void run() {
    // Steps past any rows, then resets. Binding to a statement that was stepped but not reset is
    // an error, so the reset is what lets a loop use it again.
    while (step()) {
    }
    check(m_db, sqlite3_reset(m_statement), "reset");
  }
  std::string column_text(int index) {
    // The text is fetched before its byte count, because fetching may convert the value and change
    // its length. A NULL column gives a null pointer and 0 bytes, hence an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, index));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index)));
  }
  std::optional<std::string> column_optional_text(int index) {
    // The type is asked first: column_text() would turn NULL into an empty string, and after a
    // conversion the reported type is no longer reliable.
    if (sqlite3_column_type(m_statement, index) == SQLITE_NULL) return std::nullopt;
    return column_text(index);
  }
  std::int64_t column_integer(int index) { return sqlite3_column_int64(m_statement, index); }
  std::optional<std::int64_t> column_optional_integer(int index) {
    // sqlite3_column_int64 returns 0 for NULL, so only the type tells an absent number from a real
    // 0.
    if (sqlite3_column_type(m_statement, index) == SQLITE_NULL) return std::nullopt;
    return column_integer(index);
  }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_statement = nullptr;
};

// The program's statements, as it holds them.
constexpr std::string_view kLoad = "SELECT key, value, updated_at FROM query_cache ORDER BY updated_at DESC";
constexpr std::string_view kRemoveOne = "DELETE FROM query_cache WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO query_cache (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
    "                     ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
// Keeps the ?1 entries with the highest updated_at and deletes the rest; with no more than ?1
// entries it deletes nothing.
constexpr std::string_view kKeepNewest =
    "DELETE FROM query_cache WHERE key NOT IN\n"
    "                   (SELECT key FROM query_cache ORDER BY updated_at DESC LIMIT ?1)";
constexpr std::string_view kRemoveOld = "DELETE FROM query_cache WHERE updated_at < ?1";
// SUM over an empty table is NULL, which COALESCE turns into 0.
constexpr std::string_view kTotalSize = "SELECT COALESCE(SUM(LENGTH(value) + LENGTH(key)), 0) FROM query_cache";
constexpr std::string_view kOldestFirst =
    "SELECT key, LENGTH(value) + LENGTH(key) FROM query_cache ORDER BY updated_at ASC";
constexpr std::string_view kRecord = "UPDATE sync_state SET storage_cap_bytes = ?1, cached_bytes = ?2 WHERE id = 1";
// Rows that belong to no account are deleted along with the account's own.
constexpr std::string_view kDeleteQueue = "DELETE FROM outbox WHERE account_id = ?1 OR account_id IS NULL";
constexpr std::string_view kInsertIntent =
    "INSERT INTO outbox (op_id, position, type, entity_id, as_of, payload, created_at, account_id)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Looks at the outbox as it stands, so it must run after the new queue is inserted. Run between
// the delete and the inserts, it would also drop the states of intents that are being saved again.
constexpr std::string_view kDropOrphanStates = "DELETE FROM intent_state WHERE op_id NOT IN (SELECT op_id FROM outbox)";
constexpr std::string_view kLoadQueue =
    "SELECT op_id, type, entity_id, as_of, payload, created_at FROM outbox\n"
    "                 WHERE account_id = ?1 ORDER BY position";
// ?5 is used twice, so updated_at starts out equal to created_at.
constexpr std::string_view kInsertSend =
    "INSERT INTO sends (op_id, account_id, kind, payload, state, created_at, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?5)";
constexpr std::string_view kInsertFile =
    "INSERT INTO send_files (op_id, position, filename, type, content) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kDeleteFiles = "DELETE FROM send_files WHERE op_id = ?1";
constexpr std::string_view kDeleteSend = "DELETE FROM sends WHERE op_id = ?1";

}  // namespace

Store::Store(const std::string& path, const std::string* hex_key, const std::vector<std::string>& scripts) {
  // NOMUTEX leaves out the connection's own lock, so a Store may be used by one thread at a time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  check(m_db, sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr), "open");
  check(m_db, sqlite3_busy_timeout(m_db, 5000), "busy timeout");
#ifdef VELMO_REFERENCE_SQLCIPHER
  if (hex_key != nullptr) {
    const std::string key = "x'" + *hex_key + "'";
    // The key must be set before anything reads the file. Written as x'...', it is taken as the
    // raw key, without the slow derivation used for a passphrase.
    check(m_db, sqlite3_key_v2(m_db, "main", key.data(), static_cast<int>(key.size())), "key");
    execute(m_db, "PRAGMA cipher_log_level='NONE'");
  }
#else
  // Stops here because a key that was silently ignored would leave an unencrypted file passing for
  // an encrypted one.
  if (hex_key != nullptr) std::abort();  // plain SQLite takes no key
#endif
  // The first real read of the file. A key that does not fit an existing file shows up here and
  // not in a later statement.
  execute(m_db, "SELECT count(*) FROM sqlite_master");
  execute(m_db, "PRAGMA journal_mode='WAL'");
  execute(m_db, "PRAGMA foreign_keys='ON'");
  // Deleted content is overwritten with zeros, which adds to the cost of the deletes being
  // measured.
  execute(m_db, "PRAGMA secure_delete='ON'");
  // A negative size is in KiB and not in pages: -2048 is a cache of 2 MiB.
  execute(m_db, "PRAGMA cache_size=-2048");
  // 4194304 bytes is 4 MiB, the size to which a larger WAL file is cut back when it is reset.
  execute(m_db, "PRAGMA journal_size_limit=4194304");
  for (const auto& script : scripts) execute(m_db, script.c_str());
}

// sqlite3_close refuses while statements are still open. The methods keep theirs in local objects,
// which are finalized before they return.
Store::~Store() { sqlite3_close(m_db); }

std::string Store::cipher_version() {
  Statement statement(m_db, "PRAGMA cipher_version");
  return statement.step() ? statement.column_text(0) : std::string();
}

// One transaction covers the batch, so there is a single commit whatever the number of rows.
// Removals come first, so a key in both lists ends up stored.
void Store::queries_save(const std::vector<QueryRow>& put, const std::vector<std::string>& remove) {
  execute(m_db, "BEGIN DEFERRED");
  {
    Statement statement(m_db, kRemoveOne);
    for (const auto& key : remove) statement.text(1, key).run();
  }
  {
    Statement statement(m_db, kUpsert);
    for (const auto& row : put) statement.text(1, row.key).text(2, row.text).integer(3, row.updated_at).run();
  }
  // Runs on every save. A table of up to 1000 entries loses nothing.
  Statement(m_db, kKeepNewest).integer(1, 1000).run();
  execute(m_db, "COMMIT");
}

std::vector<QueryRow> Store::queries_load() {
  std::vector<QueryRow> rows;
  Statement statement(m_db, kLoad);
  while (statement.step())
    rows.push_back({statement.column_text(0), statement.column_text(1), statement.column_integer(2)});
  return rows;
}

// Drops entries by age first and then, oldest first, until the rest fits the cap. Returns how many
// went in both steps.
std::int64_t Store::trim(std::int64_t older_than, std::int64_t cap_bytes) {
  execute(m_db, "BEGIN DEFERRED");
  Statement(m_db, kRemoveOld).integer(1, older_than).run();
  // Read straight after the delete, since the count is that of the latest change on the
  // connection.
  std::int64_t removed = sqlite3_changes64(m_db);
  std::int64_t total = 0;
  {
    Statement statement(m_db, kTotalSize);
    if (statement.step()) total = statement.column_integer(0);
  }
  if (total > cap_bytes) {
    // The list is read to its end before the first delete, so the query is not walking a table
    // that is changing under it.
    std::vector<std::pair<std::string, std::int64_t>> rows;
    {
      Statement statement(m_db, kOldestFirst);
      while (statement.step()) rows.emplace_back(statement.column_text(0), statement.column_integer(1));
    }
    Statement remove(m_db, kRemoveOne);
    for (const auto& [key, size] : rows) {
      // Three rows of 100 with a cap of 150: the total goes from 300 to 200 to 100, then the loop
      // stops with two removed and the newest kept.
      if (total <= cap_bytes) break;
      remove.text(1, key).run();
      total -= size;
      ++removed;
    }
  }
  // The cap and the remaining total are recorded even when nothing was removed. As an UPDATE it
  // needs the row with id 1 to exist.
  Statement(m_db, kRecord).integer(1, cap_bytes).integer(2, total).run();
  execute(m_db, "COMMIT");
  return removed;
}

void Store::intents_save(std::string_view account_id, const std::vector<IntentRow>& intents) {
  execute(m_db, "BEGIN DEFERRED");
  Statement(m_db, kDeleteQueue).text(1, account_id).run();
  {
    Statement statement(m_db, kInsertIntent);
    for (std::size_t i = 0; i < intents.size(); ++i) {
      // The index becomes the row's position, by which intents_load() sorts, so the list comes
      // back in the order it was saved.
      const IntentRow& row = intents[i];
      statement.text(1, row.op_id)
          .integer(2, static_cast<std::int64_t>(i))
          .text(3, row.type)
          .text(4, row.entity_id)
          .optional_integer(5, row.as_of)
          .optional_text(6, row.payload)
          .integer(7, row.created_at)
          .text(8, account_id)
          .run();
    }
  }
  Statement(m_db, kDropOrphanStates).run();
  execute(m_db, "COMMIT");
}

// The account's text is bound without a copy and must outlive the stepping loop.
std::vector<IntentRow> Store::intents_load(std::string_view account_id) {
  std::vector<IntentRow> rows;
  Statement statement(m_db, kLoadQueue);
  statement.text(1, account_id);
  while (statement.step())
    rows.push_back({statement.column_text(0), statement.column_text(1), statement.column_text(2),
                    statement.column_optional_integer(3), statement.column_optional_text(4),
                    statement.column_integer(5)});
  return rows;
}

void Store::send_put(std::string_view op_id, std::string_view account_id, std::string_view kind,
                     std::string_view payload, std::int64_t created_at, const std::vector<FileRow>& files) {
  execute(m_db, "BEGIN DEFERRED");
  Statement(m_db, kInsertSend)
      .text(1, op_id)
      .text(2, account_id)
      .text(3, kind)
      .text(4, payload)
      .integer(5, created_at)
      .run();
  // A send without files skips preparing the second statement.
  if (!files.empty()) {
    Statement statement(m_db, kInsertFile);
    for (std::size_t i = 0; i < files.size(); ++i)
      statement.text(1, op_id)
          .integer(2, static_cast<std::int64_t>(i))
          .text(3, files[i].filename)
          .text(4, files[i].type)
          .text(5, files[i].content)
          .run();
  }
  execute(m_db, "COMMIT");
}

// Files and send are deleted in one transaction, so neither is left behind without the other.
void Store::send_remove(std::string_view op_id) {
  execute(m_db, "BEGIN DEFERRED");
  Statement(m_db, kDeleteFiles).text(1, op_id).run();
  Statement(m_db, kDeleteSend).text(1, op_id).run();
  execute(m_db, "COMMIT");
}

}  // namespace velmo::bench::VELMO_REFERENCE
