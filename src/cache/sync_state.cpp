/*
 * Reads and writes an account's sync cursor and reports its cache's size on disk. The cursor
 * commands use the single `sync_state` row, id 1, through `run_on_account_cache`; the size comes
 * from the file system alone.
 */
#include "cache/sync_state.hpp"

#include <system_error>

#include "base/encoding.hpp"
#include "cache/account_cache.hpp"

namespace velmo::cache {

Result<Json> cache_cursor_get(Caches& caches, std::string_view account_id) {
  return run_on_account_cache(caches, account_id, [](Connection& connection) -> Result<Json> {
    auto statement = VELMO_TRY(connection.prepare("SELECT cursor FROM sync_state WHERE id = 1"));
    // A missing row and a NULL cursor both answer null.
    if (!VELMO_TRY(statement.step())) return Json(nullptr);
    const auto cursor = VELMO_TRY(statement.column_optional_int64(0));
    return cursor ? Json(*cursor) : Json(nullptr);
  });
}

Result<Json> cache_cursor_set(Caches& caches, std::string_view account_id, std::optional<std::int64_t> cursor) {
  // Checked before the cache is reached; 0 is a valid cursor.
  if (cursor && *cursor < 0) return Error{"invalid cursor"};
  return run_on_account_cache(caches, account_id, [cursor](Connection& connection) -> Result<Json> {
    const auto now = static_cast<std::int64_t>(now_millis());
    auto statement =
        VELMO_TRY(connection.prepare("UPDATE sync_state SET cursor = ?1, last_sync_at = ?2 WHERE id = 1"));
    VELMO_TRY(statement.bind_optional_int64(1, cursor));
    VELMO_TRY(statement.bind_int64(2, now));
    VELMO_TRY(statement.run());
    return Json(nullptr);
  });
}

Result<Json> cache_usage(Caches& caches, std::string_view account_id) {
  const auto path = VELMO_TRY(account_cache_path(caches, account_id));
  std::uint64_t total = 0;
  for (const auto& file : cache_file_paths(path)) {
    // With an error_code, file_size reports failure without throwing but returns the largest
    // uintmax_t, which must not reach the total.
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!error) total += size;
  }
  return Json(total);
}

}  // namespace velmo::cache
