/*
 * Creates and upgrades the tables of a cache database. The SQL lives in numbered scripts, and the
 * database's own `user_version` tells which of them it has already had. `migrate_cache` reads that
 * number and passes each later script, in ascending order, to `run_script`; an SQLite failure on
 * the way goes through `classify_failure` to become a CacheOpenError, and an empty optional means
 * success.
 */
#include "cache/schema.hpp"

#include "base/verify.hpp"
#include "cache/connection.hpp"

namespace velmo::cache {
namespace {

// `emails_fts` is an external-content index: it takes column text from `emails` by rowid, so the
// three triggers must keep the two in step. FTS5 removes an entry through the special 'delete'
// insert, which needs the old values exactly as they were indexed; that is why an update deletes
// with `old` before inserting `new`. The update trigger names just the five indexed columns, so
// changing a flag such as is_read does not reindex the mail. `sync_state` can hold a single row,
// id 1, inserted here so that later code can simply UPDATE it.
constexpr std::string_view kScript1 = R"sql(
CREATE TABLE threads (
  thread_id TEXT PRIMARY KEY NOT NULL,
  latest_id TEXT NOT NULL,
  latest_seq INTEGER NOT NULL,
  subject TEXT NOT NULL,
  preview TEXT NOT NULL,
  participants TEXT NOT NULL,
  message_count INTEGER NOT NULL,
  is_read INTEGER NOT NULL,
  is_starred INTEGER NOT NULL,
  is_draft INTEGER NOT NULL,
  is_archived INTEGER NOT NULL,
  is_spam INTEGER NOT NULL,
  has_attachments INTEGER NOT NULL,
  domain_id TEXT,
  address_id TEXT,
  status TEXT,
  category TEXT NOT NULL,
  labels TEXT NOT NULL,
  created_at TEXT NOT NULL,
  synced_at INTEGER NOT NULL
);
CREATE INDEX threads_by_date ON threads (is_archived, is_spam, created_at DESC);

CREATE TABLE emails (
  id TEXT PRIMARY KEY NOT NULL,
  thread_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  direction TEXT NOT NULL,
  from_addr TEXT NOT NULL,
  from_name TEXT,
  to_addr TEXT NOT NULL,
  cc_addr TEXT,
  subject TEXT NOT NULL,
  body_text TEXT,
  body_html TEXT,
  body_bytes INTEGER NOT NULL DEFAULT 0,
  body_accessed_at INTEGER,
  message_id TEXT,
  references_header TEXT,
  status TEXT,
  status_detail TEXT,
  is_read INTEGER NOT NULL,
  is_starred INTEGER NOT NULL,
  deleted_at TEXT,
  archived_at TEXT,
  spam_at TEXT,
  category TEXT NOT NULL,
  attachments TEXT NOT NULL,
  labels TEXT NOT NULL,
  created_at TEXT NOT NULL,
  synced_at INTEGER NOT NULL
);
CREATE INDEX emails_by_thread ON emails (thread_id, seq);
CREATE INDEX emails_by_body_use ON emails (body_accessed_at) WHERE body_bytes > 0;

CREATE TABLE labels (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  slug TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  synced_at INTEGER NOT NULL
);

CREATE TABLE contacts (
  address TEXT PRIMARY KEY NOT NULL,
  name TEXT,
  interactions INTEGER NOT NULL DEFAULT 0,
  last_contacted_at TEXT,
  synced_at INTEGER NOT NULL
);

CREATE TABLE outbox (
  op_id TEXT PRIMARY KEY NOT NULL,
  position INTEGER NOT NULL,
  type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  as_of INTEGER,
  payload TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cursor INTEGER,
  last_sync_at INTEGER,
  cached_bytes INTEGER NOT NULL DEFAULT 0,
  storage_cap_bytes INTEGER
);
INSERT INTO sync_state (id) VALUES (1);

CREATE VIRTUAL TABLE emails_fts USING fts5(
  subject, from_name, from_addr, to_addr, body_text,
  content = 'emails', content_rowid = 'rowid', tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER emails_fts_insert AFTER INSERT ON emails BEGIN
  INSERT INTO emails_fts (rowid, subject, from_name, from_addr, to_addr, body_text)
  VALUES (new.rowid, new.subject, new.from_name, new.from_addr, new.to_addr, new.body_text);
END;
CREATE TRIGGER emails_fts_delete AFTER DELETE ON emails BEGIN
  INSERT INTO emails_fts (emails_fts, rowid, subject, from_name, from_addr, to_addr, body_text)
  VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_addr, old.to_addr, old.body_text);
END;
CREATE TRIGGER emails_fts_update AFTER UPDATE OF subject, from_name, from_addr, to_addr, body_text ON emails BEGIN
  INSERT INTO emails_fts (emails_fts, rowid, subject, from_name, from_addr, to_addr, body_text)
  VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_addr, old.to_addr, old.body_text);
  INSERT INTO emails_fts (rowid, subject, from_name, from_addr, to_addr, body_text)
  VALUES (new.rowid, new.subject, new.from_name, new.from_addr, new.to_addr, new.body_text);
END;
)sql";

// Needs script 1 to have run, because it alters `outbox`. The added account_id is nullable, so
// rows already queued there get NULL. The primary key of `query_cache` is what the upsert's ON
// CONFLICT(key) relies on, and the index on updated_at suits its ordering and deletion by age.
// `send_files` has no foreign key to `sends`, so deleting a send does not remove its files. A new
// value for sends.state has to be added to the CHECK list, or SQLite refuses the row.
constexpr std::string_view kScript2 = R"sql(
CREATE TABLE query_cache (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX query_cache_by_age ON query_cache (updated_at);

CREATE TABLE sends (
  op_id TEXT PRIMARY KEY NOT NULL,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued', 'sending', 'sent', 'failed', 'paused')),
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  last_status INTEGER,
  result TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE send_files (
  op_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  filename TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  PRIMARY KEY (op_id, position)
);

ALTER TABLE outbox ADD COLUMN account_id TEXT;

CREATE TABLE intent_state (
  op_id TEXT PRIMARY KEY NOT NULL,
  cancelled INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE intent_problems (
  op_id TEXT PRIMARY KEY NOT NULL,
  type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  as_of INTEGER,
  payload TEXT,
  reason TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  failed_at INTEGER NOT NULL
);
)sql";

std::optional<CacheOpenError> run_script(Connection& connection, int number) {
  // The return expression is evaluated before the locals are destroyed, so a failure is classified
  // before the dropped transaction issues its ROLLBACK.
  auto failed = [&](Error error) { return classify_failure(connection, std::move(error.message)); };
  auto transaction = Transaction::begin(connection);
  if (!transaction.ok()) return failed(transaction.release_error());
  if (auto done = connection.execute(schema_script(number)); !done.ok()) return failed(done.release_error());
  // SQLite keeps user_version in the database header, so the new number commits or rolls back
  // together with the script's tables.
  if (auto done = connection.set_pragma("user_version", std::int64_t{number}); !done.ok())
    return failed(done.release_error());
  if (auto done = transaction.value().commit(); !done.ok()) return failed(done.release_error());
  return std::nullopt;
}

// A newly created database answers 0. The statement is finalised on return, before a script begins
// its transaction.
Result<std::int64_t> read_version(Connection& connection) {
  auto statement = VELMO_TRY(connection.prepare("PRAGMA user_version"));
  VELMO_TRY(statement.step_to_row());
  return VELMO_TRY(statement.column_int64(0));
}

}  // namespace

// `migrate_cache` asks for each number up to kSchemaVersion, so adding a script means raising that
// constant and extending both the check and the choice here.
std::string_view schema_script(int number) {
  VELMO_VERIFY(number == 1 || number == 2);
  return number == 1 ? kScript1 : kScript2;
}

// Version 0 runs scripts 1 and 2, version 1 runs script 2, and version 2 runs none; a negative
// version is treated like 0. Version 3 is refused before anything is written.
std::optional<CacheOpenError> migrate_cache(Connection& connection) {
  auto version = read_version(connection);
  if (!version.ok()) return classify_failure(connection, version.release_error().message);
  if (version.value() > kSchemaVersion) return CacheOpenError::unusable(RebuildReason::SchemaTooNew);
  // The check above leaves no version greater than kSchemaVersion, which keeps the cast to int in
  // range.
  for (int script = version.value() < 1 ? 1 : static_cast<int>(version.value()) + 1; script <= kSchemaVersion;
       ++script) {
    // Scripts committed earlier stay in place: if script 2 fails on a new file, the version
    // remains 1 and the next call resumes at script 2.
    if (auto failure = run_script(connection, script)) return failure;
  }
  return std::nullopt;
}

}  // namespace velmo::cache
