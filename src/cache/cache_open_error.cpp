/*
 * Decides from SQLite's result code whether a cache file should be rebuilt or its error reported,
 * and names the rebuild reasons.
 */
#include "cache/cache_open_error.hpp"

#include <sqlcipher/sqlite3.h>

#include "cache/connection.hpp"

namespace velmo::cache {

namespace {

struct ReasonNames {
  std::string_view serialized;
  std::string_view debug;
};

ReasonNames names_of(RebuildReason reason) {
  switch (reason) {
    case RebuildReason::Unreadable:
      return {"unreadable", "Unreadable"};
    case RebuildReason::SchemaTooNew:
      return {"schema-too-new", "SchemaTooNew"};
    case RebuildReason::KeyMissing:
      return {"key-missing", "KeyMissing"};
  }
  // Reached only by a value outside the enumerators.
  return {"unreadable", "Unreadable"};
}

}  // namespace

std::string_view serialized_name(RebuildReason reason) { return names_of(reason).serialized; }
std::string_view debug_name(RebuildReason reason) { return names_of(reason).debug; }

CacheOpenError classify_failure(int sqlite_code, std::string text) {
  // Drops the extended part: 267 & 0xff = 11, SQLITE_CORRUPT, so extended codes classify like
  // their primary one. A code of 0, recorded for failures that SQLite didn't raise, ends up as
  // Failed.
  const int primary = sqlite_code & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return CacheOpenError::unusable(RebuildReason::Unreadable);
  return CacheOpenError::failed(std::move(text));
}

CacheOpenError classify_failure(const Connection& connection, std::string text) {
  return classify_failure(connection.last_failure_code(), std::move(text));
}

}  // namespace velmo::cache
