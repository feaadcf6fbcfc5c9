/*
 * Wraps the SQLite C API so that handles have one owner and refused calls become Error results. A
 * Connection prepares Statements, which point back to it and report their failures through it; the
 * message is read from the handle, so it must be taken before another call replaces it. Rows are
 * read by stepping first and then using the column calls. Transaction is built on execute and
 * undoes unfinished work in its destructor. Statement and Transaction hold a plain pointer, so a
 * Connection must not be moved while one is in use.
 */
#include "cache/connection.hpp"

#include <sqlcipher/sqlite3.h>

#include "base/encoding.hpp"

namespace velmo::cache {

// Statements must be finalised first: sqlite3_close answers SQLITE_BUSY and keeps the handle open
// while one is left.
void SqliteClose::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
void SqliteFinalize::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

std::string database_error_text(sqlite3* db, int code) {
  // The handle is null when SQLite could not allocate it; code 7 then gives "Error code 7: out of
  // memory".
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  if (message != nullptr && *message != '\0') return message;
  return "Error code " + std::to_string(code) + ": " + sqlite3_errstr(code);
}

Result<Connection> Connection::open(const std::filesystem::path& path, int* failure_code) {
  sqlite3* raw = nullptr;
  // With extended codes the primary code is in the low byte, so callers mask before comparing: 526
  // & 0xff is 14, SQLITE_CANTOPEN.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);  // SQLite hands out a handle even when the open fails
  if (code != SQLITE_OK) {
    if (failure_code) *failure_code = code;
    return Error{database_error_text(db.get(), code)};
  }
  return Connection(std::move(db));
}

Error Connection::failure(int code) {
  m_last_failure = code;
  return Error{database_error_text(m_db.get(), code)};
}

Error Connection::failure_text(std::string text) {
  // Cleared so that last_failure_code does not go on showing an older SQLite failure beside this
  // text.
  m_last_failure = 0;
  return Error{std::move(text)};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement of the text is compiled; the null tail argument means anything after
  // it is ignored.
  const int code = sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStmt statement(raw);
  if (code != SQLITE_OK) return failure(code);
  // SQLite reports success with a null statement for blank text or a lone comment.
  if (!statement) return failure_text("the statement is empty");
  return Statement(*this, std::move(statement));
}

Result<void> Connection::execute(std::string_view sql) {
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled after the one before has run, so it can use a table that one
    // created. A failure stops the loop, and the effects of earlier statements stay unless a
    // surrounding transaction is rolled back.
    const int code = sqlite3_prepare_v2(m_db.get(), next, static_cast<int>(end - next), &raw, &tail);
    SqliteStmt statement(raw);
    if (code != SQLITE_OK) return failure(code);
    next = tail;
    if (!statement) continue;  // white space or a comment
    Statement running(*this, std::move(statement));
    VELMO_TRY(running.run());
  }
  return {};
}

Result<void> Connection::set_pragma(std::string_view name, std::string_view text) {
  std::string sql = "PRAGMA ";
  sql.append(name);
  sql += "='";
  for (char c : text) {
    if (c == '\'') sql += '\'';
    sql += c;
  }
  sql += '\'';
  return execute(sql);
}

Result<void> Connection::set_pragma(std::string_view name, std::int64_t number) {
  std::string sql = "PRAGMA ";
  sql.append(name);
  sql += '=';
  sql += std::to_string(number);
  return execute(sql);
}

Result<void> Connection::set_raw_key(const SecretString& hex_key) {
  SecretString key("x'");
  key.append(hex_key.view());
  key.append("'");
  // Sends 67 bytes: x, two quotes and 64 digits. Success does not prove the key right; a wrong one
  // shows up at the first read of the database.
  const int code = sqlite3_key_v2(m_db.get(), "main", key.data(), static_cast<int>(key.size()));
  if (code != SQLITE_OK) return failure(code);
  return {};
}

Result<std::string> Connection::cipher_version() {
  auto statement = VELMO_TRY(prepare("PRAGMA cipher_version"));
  if (!VELMO_TRY(statement.step())) return std::string();
  if (sqlite3_column_type(statement.m_statement.get(), 0) != SQLITE_TEXT) return std::string();
  return VELMO_TRY(statement.column_text(0));
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  const int code = sqlite3_busy_timeout(m_db.get(), milliseconds);
  if (code != SQLITE_OK) return failure(code);
  return {};
}

namespace {

// SQLite calls this with the TextFunction given at definition as its user data.
void call_text_function(sqlite3_context* context, int, sqlite3_value** arguments) noexcept {
  const auto function = *static_cast<Connection::TextFunction*>(sqlite3_user_data(context));
  if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  // Must follow sqlite3_value_text, which may convert the value: the integer 42 becomes "42", and
  // the size is then 2.
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(arguments[0]));
  // An exception must not leave this noexcept callback, or the program would terminate.
  try {
    const std::string result = function({text, size});
    // SQLITE_TRANSIENT makes SQLite copy the text, since result is destroyed at the end of this
    // block.
    sqlite3_result_text64(context, result.data(), result.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (...) {
    sqlite3_result_error_nomem(context);  // only an allocation throws here
  }
}

// SQLite calls this when the definition is replaced or the connection closes, so the heap copy
// lives as long as the SQL function.
void delete_text_function(void* function) noexcept { delete static_cast<Connection::TextFunction*>(function); }

}  // namespace

Result<void> Connection::define_text_function(std::string_view name, TextFunction function) {
  const std::string terminated(name);
  auto* held = new TextFunction(function);  // SQLite owns it from here on, failure included
  // The argument count of 1 lets call_text_function read arguments[0] unchecked. Because of the
  // deterministic flag, the function must give the same result for the same text.
  const int code = sqlite3_create_function_v2(m_db.get(), terminated.c_str(), 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, held,
                                              call_text_function, nullptr, nullptr, delete_text_function);
  if (code != SQLITE_OK) return failure(code);
  return {};
}

// Autocommit is off between BEGIN and its end. SQLite can also end a transaction itself after some
// errors, such as a full disk.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(m_db.get()) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db.get()); }

Result<void> Statement::bind_text(int index, std::string_view text) {
  // A string_view with a null data pointer binds NULL, not an empty text.
  const int code = sqlite3_bind_text64(m_statement.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (code != SQLITE_OK) return m_connection->failure(code);
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(m_statement.get(), index, value);
  if (code != SQLITE_OK) return m_connection->failure(code);
  return {};
}

Result<void> Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  if (value) return bind_int64(index, *value);
  const int code = sqlite3_bind_null(m_statement.get(), index);
  if (code != SQLITE_OK) return m_connection->failure(code);
  return {};
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  // The bound view points into the caller's string, so a temporary optional must not be passed.
  if (text) return bind_text(index, *text);
  const int code = sqlite3_bind_null(m_statement.get(), index);
  if (code != SQLITE_OK) return m_connection->failure(code);
  return {};
}

Result<bool> Statement::step() {
  const int code = sqlite3_step(m_statement.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return m_connection->failure(code);
}

Result<void> Statement::step_to_row() {
  if (!VELMO_TRY(step())) return m_connection->failure_text("Query returned no rows");
  return {};
}

Result<void> Statement::run() {
  while (VELMO_TRY(step())) {
  }
  return {};
}

Result<void> Statement::reset() {
  // After a failed step, sqlite3_reset returns that step's error again, so a failure here need not
  // be a new one.
  const int code = sqlite3_reset(m_statement.get());
  if (code != SQLITE_OK) return m_connection->failure(code);
  return {};
}

Error Statement::wrong_type(int index) {
  // Indexed by SQLite's type codes 1 to 5. Reading a NULL in column 0 named x as an integer gives
  // "Invalid column type Null at index: 0, name: x".
  const char* kinds[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  const int type = sqlite3_column_type(m_statement.get(), index);
  const char* kind = type >= 1 && type <= 5 ? kinds[type] : "Null";
  const char* name = sqlite3_column_name(m_statement.get(), index);
  return m_connection->failure_text("Invalid column type " + std::string(kind) + " at index: " + std::to_string(index) +
                                    ", name: " + (name ? name : ""));
}

Result<std::int64_t> Statement::column_int64(int index) {
  // Checked first because SQLite would convert silently: the text 'abc' would read as 0.
  if (sqlite3_column_type(m_statement.get(), index) != SQLITE_INTEGER) return wrong_type(index);
  return static_cast<std::int64_t>(sqlite3_column_int64(m_statement.get(), index));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) {
  if (sqlite3_column_type(m_statement.get(), index) == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(VELMO_TRY(column_int64(index)));
}

Result<std::string> Statement::column_text(int index) {
  // The copy stays valid after the next step, unlike the view it is made from.
  return std::string(VELMO_TRY(column_text_view(index)));
}

Result<std::string_view> Statement::column_text_view(int index) {
  if (sqlite3_column_type(m_statement.get(), index) != SQLITE_TEXT) return wrong_type(index);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement.get(), index));
  const int size = sqlite3_column_bytes(m_statement.get(), index);
  // The type is known to be text here, so a null pointer means memory ran out; an empty text has a
  // pointer and size 0.
  if (text == nullptr) return m_connection->failure(SQLITE_NOMEM);
  return std::string_view(text, static_cast<std::size_t>(size));
}

Result<std::optional<std::string_view>> Statement::column_optional_text_view(int index) {
  if (sqlite3_column_type(m_statement.get(), index) == SQLITE_NULL) return std::optional<std::string_view>();
  return std::optional<std::string_view>(VELMO_TRY(column_text_view(index)));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) {
  if (sqlite3_column_type(m_statement.get(), index) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(VELMO_TRY(column_text(index)));
}

Result<Transaction> Transaction::begin(Connection& connection) {
  // DEFERRED takes no lock yet, so SQLITE_BUSY may appear at a later statement. BEGIN fails inside
  // an open transaction, and as no Transaction is made then, the outer one is not rolled back.
  VELMO_TRY(connection.execute("BEGIN DEFERRED"));
  return Transaction(connection);
}

Result<void> Transaction::commit() {
  Connection* connection = m_connection;
  auto committed = connection->execute("COMMIT");
  // The pointer is cleared only on success, so commit must not be called again after it has
  // succeeded.
  if (committed.ok()) m_connection = nullptr;
  return committed;  // on failure the destructor rolls back what is still open
}

void Transaction::roll_back() noexcept {
  // Nothing is left to do after a commit, after a move, or when SQLite has already rolled back
  // itself; ROLLBACK would fail in that last case.
  if (m_connection == nullptr || !m_connection->in_transaction()) return;
  try {
    // A failing ROLLBACK would overwrite the code of the failure that led here, which the caller
    // may still need to classify.
    const int kept = m_connection->last_failure_code();
    (void)m_connection->execute("ROLLBACK");
    m_connection->m_last_failure = kept;
  } catch (...) {
    // Only an allocation can throw here; the first failure is what the caller reports.
  }
}

Transaction::~Transaction() { roll_back(); }

}  // namespace velmo::cache
