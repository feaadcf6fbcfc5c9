#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cache/cache_key_source.hpp"
#include "cache/cache_open_error.hpp"
#include "cache/caches.hpp"
#include "cache/connection.hpp"

namespace velmo::cache {

// What a job answers when it stopped through an unexpected failure (an exception).
inline constexpr std::string_view kJobFailedText = "the cache job stopped unexpectedly";

// Opens, creates or rebuilds the account's database and registers it. An account already open
// answers no rebuild and touches neither the key store nor the files. Calls for one account are
// serialised. When the key is missing or the file is unusable, a new key is stored before anything
// is deleted, so a failure to store it deletes nothing. Blocks on disk and on the key store.
Result<std::optional<RebuildReason>> open_account_cache(Caches& caches, CacheKeySource& keys,
                                                        std::string_view account_id);

// The work of one cache command on an account's connection, holding its lock throughout.
using CacheWork = std::function<Result<Json>(Connection&)>;

// Runs `work` on the account's open connection with the connection lock held, so jobs of one
// account run one at a time and jobs of different accounts in parallel. Fails with "the account's
// cache is not open" when it is not registered. An exception escaping `work` answers
// `kJobFailedText`; the locks are released and an open transaction rolled back. Blocks.
Result<Json> run_on_account_cache(Caches& caches, std::string_view account_id, const CacheWork& work);

// Command `cache_open`: {"rebuilt": null | "unreadable" | "schema-too-new" | "key-missing"}.
Result<Json> cache_open(Caches& caches, CacheKeySource& keys, std::string_view account_id);

// Command `cache_close`: null. Does not wait for running jobs.
Result<Json> cache_close(Caches& caches, std::string_view account_id);

}  // namespace velmo::cache
