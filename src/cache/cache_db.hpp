#pragma once

#include <filesystem>
#include <string_view>
#include <variant>

#include "base/secret.hpp"
#include "cache/cache_open_error.hpp"
#include "cache/connection.hpp"

namespace velmo::cache {

// A new database key: 32 bytes of the system's random source as 64 lower-case hex digits.
SecretString new_cache_key();

// Exactly 64 characters, each "0"-"9" or "a"-"f"; anything else counts as a missing key.
bool is_valid_cache_key(const SecretString& key);

// The tuning pragmas (WAL, foreign keys, secure delete, a 2048 KiB page cache, a
// 4 MiB journal limit), for a connection that is already keyed.
Result<void> apply_connection_settings(Connection& connection);

// Opens or creates `path`, keys it with `key` (64 hex digits, used raw), checks the key with a
// first read, tunes it and migrates it. Refuses a library that does not encrypt (empty
// cipher_version): a plain SQLite serving these calls would write the file in the clear.
// A wrong key or a damaged file is Unusable(Unreadable); a newer schema Unusable(SchemaTooNew).
// Blocks on disk.
std::variant<Connection, CacheOpenError> open_cache_db(const std::filesystem::path& path, const SecretString& key);

}  // namespace velmo::cache
