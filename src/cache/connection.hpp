#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmo::cache {

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept;
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const noexcept;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// The text of a call that SQLite refused with `code`: the connection's message, or
// "Error code <extended code>: <description>" when there is none.
std::string database_error_text(sqlite3* db, int code);

class Statement;

// One SQLCipher connection. Opened without SQLite's own mutex: the owner makes sure one thread at a
// time uses it. Every failure is an Error whose text follows `database_error_text`; the SQLite
// code of the latest failure stays readable through `last_failure_code`.
class Connection {
 public:
  // Opens (and creates) `path` with extended result codes, URI names and no internal mutex.
  // On failure `failure_code` receives SQLite's code.
  static Result<Connection> open(const std::filesystem::path& path, int* failure_code = nullptr);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Prepares one statement; finalised when the Statement is dropped.
  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of `sql` in order, reading and ignoring their rows.
  Result<void> execute(std::string_view sql);
  // PRAGMA name='text' (quotes doubled) and PRAGMA name=number; a row the pragma answers is ignored.
  Result<void> set_pragma(std::string_view name, std::string_view text);
  Result<void> set_pragma(std::string_view name, std::int64_t number);
  // Applies a raw 256-bit key given as 64 hex digits (the x'..' form of PRAGMA key), through the
  // C API so that no SQL text holds the key. The key text built here is wiped.
  Result<void> set_raw_key(const SecretString& hex_key);
  // The value of PRAGMA cipher_version; empty when the library serving us does not encrypt.
  Result<std::string> cipher_version();

  // Defines the SQL function `name`(text) as `function`: NULL gives NULL, any other value is read as
  // its text. Replaces an earlier definition; fails while a statement of this connection is running.
  using TextFunction = std::string (*)(std::string_view text);
  Result<void> define_text_function(std::string_view name, TextFunction function);

  Result<void> set_busy_timeout(int milliseconds);
  // True while a transaction is open.
  bool in_transaction() const;
  // The SQLite code of the latest failure reported through this connection; 0 when that failure
  // was not SQLite's (a column of the wrong type, no row).
  int last_failure_code() const { return m_last_failure; }
  // Number of rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  friend class Statement;
  friend class Transaction;
  explicit Connection(SqliteDb db) : m_db(std::move(db)) {}
  Error failure(int code);
  Error failure_text(std::string text);

  SqliteDb m_db;
  int m_last_failure = 0;
};

// A prepared statement of a Connection, which must outlive it. Indexes of `bind_*` count from 1
// (?1, ?2, ...), those of `column_*` from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_optional_int64(int index, std::optional<std::int64_t> value);
  // Binds NULL when `text` is absent. Like bind_text, the text must outlive the statement's run.
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);

  // Advances: true with a row to read, false when the statement is done.
  Result<bool> step();
  // Steps to the first row; "Query returned no rows" when there is none.
  Result<void> step_to_row();
  // Runs the statement to its end, ignoring rows.
  Result<void> run();
  // Makes the statement ready to run again; the bindings stay until bound anew.
  Result<void> reset();

  // Typed reads of the current row: a NULL or a value of another storage class than asked for is
  // "Invalid column type <class> at index: <i>, name: <name>".
  Result<std::int64_t> column_int64(int index);
  Result<std::optional<std::int64_t>> column_optional_int64(int index);
  Result<std::string> column_text(int index);
  Result<std::optional<std::string>> column_optional_text(int index);
  // As column_text, without a copy: valid until the statement steps, resets or is dropped.
  Result<std::string_view> column_text_view(int index);
  Result<std::optional<std::string_view>> column_optional_text_view(int index);

 private:
  friend class Connection;
  Statement(Connection& connection, SqliteStmt statement)
      : m_connection(&connection), m_statement(std::move(statement)) {}
  Error wrong_type(int index);

  Connection* m_connection;  // borrowed; the connection outlives its statements
  SqliteStmt m_statement;
};

// "BEGIN DEFERRED" ... "COMMIT". Dropped while still open, for any early exit including an
// exception, it runs "ROLLBACK" and ignores that statement's own failure.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : m_connection(other.m_connection) { other.m_connection = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : m_connection(&connection) {}
  void roll_back() noexcept;
  Connection* m_connection;  // borrowed; null once finished
};

}  // namespace velmo::cache
