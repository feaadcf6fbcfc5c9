#pragma once

#include <string>
#include <string_view>

namespace velmo::cache {

class Connection;

// Why an account's database was rebuilt.
enum class RebuildReason { Unreadable, SchemaTooNew, KeyMissing };

// "unreadable", "schema-too-new", "key-missing": what the interface receives.
std::string_view serialized_name(RebuildReason reason);
// "Unreadable", "SchemaTooNew", "KeyMissing": what the error stream carries.
std::string_view debug_name(RebuildReason reason);

// Why a file could not be opened: unusable (rebuild it) or failed (report the text).
struct CacheOpenError {
  enum class Kind { Unusable, Failed };
  Kind kind = Kind::Failed;
  RebuildReason reason = RebuildReason::Unreadable;  // meaningful for Unusable
  std::string text;                                  // meaningful for Failed

  static CacheOpenError unusable(RebuildReason why) { return {Kind::Unusable, why, {}}; }
  static CacheOpenError failed(std::string text) { return {Kind::Failed, RebuildReason::Unreadable, std::move(text)}; }
};

// A failure that `connection` has just reported: unreadable for SQLITE_CORRUPT and SQLITE_NOTADB
// (a wrong key included), else failed with its text.
CacheOpenError classify_failure(const Connection& connection, std::string text);
CacheOpenError classify_failure(int sqlite_code, std::string text);

}  // namespace velmo::cache
