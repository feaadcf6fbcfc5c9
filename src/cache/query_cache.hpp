#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "cache/caches.hpp"

namespace velmo::cache {

// One entry of the interface's query cache: an opaque JSON value under the interface's key.
struct CachedQuery {
  std::string key;
  Json value;                   // any JSON value, null included
  std::int64_t updated_at = 0;  // milliseconds; 0 or less means "now" when saved
};

inline constexpr std::size_t kMaxQueriesPut = 1000;
inline constexpr std::size_t kMaxQueriesRemove = 10000;
inline constexpr std::size_t kMaxQueryKeyBytes = 1024;
inline constexpr std::size_t kMaxQueryValueBytes = 4194304;
inline constexpr std::int64_t kQueriesKept = 1000;

// Reads an entry from {"key": text, "value": any, "updatedAt"?: integer} (other members ignored)
// or from [key, value, updatedAt?]. "updatedAt" must be a signed 64-bit integer when present. The
// error names the member at fault, never its value.
Result<CachedQuery> read_cached_query(const Json& json);
// Reads a JSON array of entries; the error names the entry's index.
Result<std::vector<CachedQuery>> read_cached_queries(const Json& json);

// Command `cache_queries_save`: in one transaction removes `remove`, then writes `put` (entries
// with an empty key, a key over 1024 bytes or a value text over 4 MiB skipped silently), then keeps
// the 1000 newest rows; null. More than 1000 puts or 10000 removals is "too many queries", before
// anything else. Values are stored as compact JSON with members sorted by name. Blocks.
Result<Json> cache_queries_save(Caches& caches, std::string_view account_id, const std::vector<CachedQuery>& put,
                                const std::vector<std::string>& remove);

// Command `cache_queries_load`: every entry, newest first, as [{"key","value","updatedAt"}] with the
// members in that order, written as text. An entry whose stored text no longer parses is left out.
// Blocks.
Result<JsonText> cache_queries_load(Caches& caches, std::string_view account_id);

// Command `cache_trim`: in one transaction deletes the entries updated before `older_than`, then
// the oldest until the total of LENGTH(key) + LENGTH(value) (characters, as SQLite counts text) is
// within `cap_bytes`, and records the cap and the total; answers the number of rows deleted. A
// negative cap is "invalid cap", before anything else. Blocks.
Result<Json> cache_trim(Caches& caches, std::string_view account_id, std::int64_t older_than, std::int64_t cap_bytes);

}  // namespace velmo::cache
