#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cache/caches.hpp"

namespace velmo::cache {

// Command `cache_cursor_get`: the stored sync cursor as an integer, or null. Blocks.
Result<Json> cache_cursor_get(Caches& caches, std::string_view account_id);

// Command `cache_cursor_set`: stores `cursor` (absent clears it) and now as the last sync time;
// null. A negative cursor is "invalid cursor" and changes nothing. Blocks.
Result<Json> cache_cursor_set(Caches& caches, std::string_view account_id, std::optional<std::int64_t> cursor);

// Command `cache_usage`: the bytes the account's four files take on disk, missing or unreadable
// ones counting 0. Needs no open database and takes no lock. Blocks on disk.
Result<Json> cache_usage(Caches& caches, std::string_view account_id);

}  // namespace velmo::cache
