#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cache/cache_open_error.hpp"

namespace velmo::cache {

class Connection;

// The newest schema version this program knows.
inline constexpr std::int64_t kSchemaVersion = 2;

// The text of migration script 1 or 2.
std::string_view schema_script(int number);

// Brings an open, keyed connection to version 2, each script in a transaction of its own that
// also sets user_version, so a file is always at a version whose scripts are fully applied.
// A version above 2 is Unusable(SchemaTooNew) and leaves the file untouched. Blocks on disk.
std::optional<CacheOpenError> migrate_cache(Connection& connection);

}  // namespace velmo::cache
