#include "cache/cache_db.hpp"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"
#include "cache/caches.hpp"
#include "cache/schema.hpp"

namespace velmo::cache {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite makes a new database 0644 and gives its -wal, -shm and -journal files the database's
// mode: the database is made (or narrowed) to 0600 first, and companions left by an earlier run
// are narrowed too. Links are not followed.
Result<void> make_files_private(const std::filesystem::path& database) {
  for (const auto& path : cache_file_paths(database)) {
    const bool is_database = path == database;
    Fd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (is_database ? O_CREAT : 0), 0600));
    if (!file.valid()) {
      if (errno == ENOENT && !is_database) continue;
      return system_error("cannot open " + path.filename().string(), errno);
    }
    if (::fchmod(file.get(), 0600) != 0)
      return system_error("cannot restrict " + path.filename().string(), errno);
  }
  return {};
}

}  // namespace

SecretString new_cache_key() {
  SecretBytes bytes(32);
  random_bytes(bytes.bytes());
  SecretString key;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes.bytes()) {
    // High half first: byte 0x3f gives digits 3 and 15, the text "3f", so 32 bytes make 64
    // characters.
    const char pair[2] = {kDigits[b >> 4], kDigits[b & 15]};
    key.append({pair, 2});
  }
  return key;
}

bool is_valid_cache_key(const SecretString& key) {
  if (key.size() != 64) return false;
  for (char c : key.view())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<void> apply_connection_settings(Connection& connection) {
  VELMO_TRY(connection.set_pragma("journal_mode", std::string_view("WAL")));
  VELMO_TRY(connection.set_pragma("foreign_keys", std::string_view("ON")));
  VELMO_TRY(connection.set_pragma("secure_delete", std::string_view("ON")));
  VELMO_TRY(connection.set_pragma("cache_size", std::int64_t{-2048}));
  VELMO_TRY(connection.set_pragma("journal_size_limit", std::int64_t{4194304}));
  return {};
}

std::variant<Connection, CacheOpenError> open_cache_db(const std::filesystem::path& path, const SecretString& key) {
  if (auto made = make_files_private(path); !made.ok()) return CacheOpenError::failed(made.release_error().message);
  int open_code = 0;
  auto opened = Connection::open(path, &open_code);
  if (!opened.ok()) {
    // The file's bare name: the text may reach the page, and the folder is the user's.
    if ((open_code & 0xff) == SQLITE_CANTOPEN)
      return CacheOpenError::failed(opened.error().message + ": " + path.filename().string());
    return classify_failure(open_code, opened.release_error().message);
  }
  Connection connection = opened.release_value();
  auto failed = [&](Error error) { return classify_failure(connection, std::move(error.message)); };

  auto version = connection.cipher_version();
  if (!version.ok()) return failed(version.release_error());
  if (version.value().empty()) return CacheOpenError::failed("the database library does not encrypt");

  if (auto done = connection.set_busy_timeout(kBusyTimeoutMs); !done.ok()) return failed(done.release_error());
  if (auto done = connection.set_raw_key(key); !done.ok()) return failed(done.release_error());
  // After the key: otherwise the library writes its own lines to standard error, a wrong key's
  // first read among them.
  if (auto done = connection.set_pragma("cipher_log_level", std::string_view("NONE")); !done.ok())
    return failed(done.release_error());
  {
    auto check = connection.prepare("SELECT count(*) FROM sqlite_master");
    if (!check.ok()) return failed(check.release_error());
    if (auto row = check.value().step_to_row(); !row.ok()) return failed(row.release_error());
  }
  if (auto done = apply_connection_settings(connection); !done.ok()) return failed(done.release_error());
  if (auto failure = migrate_cache(connection)) return *std::move(failure);
  return connection;
}

}  // namespace velmo::cache
