#include "cache/query_cache.hpp"

#include "base/encoding.hpp"
#include "base/json_text.hpp"
#include "cache/account_cache.hpp"
#include "cache/connection.hpp"

namespace velmo::cache {
namespace {

constexpr std::string_view kLoad = "SELECT key, value, updated_at FROM query_cache ORDER BY updated_at DESC";
constexpr std::string_view kRemoveOne = "DELETE FROM query_cache WHERE key = ?1";
// `excluded` is the row the INSERT tried to add. The update has no condition on time, so a put
// with an older updated_at still replaces a newer row.
constexpr std::string_view kUpsert =
    "INSERT INTO query_cache (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
    "                     ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
constexpr std::string_view kKeepNewest =
    "DELETE FROM query_cache WHERE key NOT IN\n"
    "                   (SELECT key FROM query_cache ORDER BY updated_at DESC LIMIT ?1)";
constexpr std::string_view kRemoveOld = "DELETE FROM query_cache WHERE updated_at < ?1";
// SUM over an empty table is NULL, which column_int64 would refuse as a wrong type; COALESCE makes
// it 0.
constexpr std::string_view kTotalSize = "SELECT COALESCE(SUM(LENGTH(value) + LENGTH(key)), 0) FROM query_cache";
// The size expression has to match the one summed in kTotalSize, because cache_trim subtracts
// these sizes from that sum.
constexpr std::string_view kOldestFirst =
    "SELECT key, LENGTH(value) + LENGTH(key) FROM query_cache ORDER BY updated_at ASC";
constexpr std::string_view kRecord = "UPDATE sync_state SET storage_cap_bytes = ?1, cached_bytes = ?2 WHERE id = 1";

struct PreparedEntry {
  std::string key;
  std::string text;
  std::int64_t updated_at;
};

// Runs a statement prepared once for a whole call again with `key` as ?1.
Result<void> run_for_key(Statement& statement, std::string_view key) {
  VELMO_TRY(statement.reset());
  VELMO_TRY(statement.bind_text(1, key));
  return statement.run();
}

}  // namespace

// Both shapes are reduced to three pointers into `json`, so one set of checks serves either. A
// null pointer means the member is absent; a JSON null given as the value is present and accepted.
Result<CachedQuery> read_cached_query(const Json& json) {
  const Json* key = nullptr;
  const Json* value = nullptr;
  const Json* updated_at = nullptr;
  if (json.is_object()) {
    if (auto found = json.find("key"); found != json.end()) key = &*found;
    if (auto found = json.find("value"); found != json.end()) value = &*found;
    if (auto found = json.find("updatedAt"); found != json.end()) updated_at = &*found;
  } else if (json.is_array()) {
    if (json.size() > 3) return Error{"expected at most 3 values in a query entry"};
    if (json.size() > 0) key = &json[0];
    if (json.size() > 1) value = &json[1];
    if (json.size() > 2) updated_at = &json[2];
  } else {
    return Error{"a query entry must be an object or an array"};
  }
  if (key == nullptr) return Error{"missing field `key`"};
  if (!key->is_string()) return Error{"`key` must be a text"};
  if (value == nullptr) return Error{"missing field `value`"};
  CachedQuery entry{key->get<std::string>(), *value, 0};
  if (updated_at != nullptr) {
    const auto number = as_int64(*updated_at);
    if (!number) return Error{"`updatedAt` must be a 64-bit signed integer"};
    entry.updated_at = *number;
  }
  return entry;
}

// The first bad entry fails the whole list. Indexes count from 0: [["a",1],[2,3]] gives "entry 1:
// `key` must be a text".
Result<std::vector<CachedQuery>> read_cached_queries(const Json& json) {
  if (!json.is_array()) return Error{"expected a list of query entries"};
  std::vector<CachedQuery> entries;
  entries.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    auto entry = read_cached_query(json[i]);
    if (!entry.ok()) return Error{"entry " + std::to_string(i) + ": " + entry.error().message};
    entries.push_back(entry.release_value());
  }
  return entries;
}

Result<Json> cache_queries_save(Caches& caches, std::string_view account_id, const std::vector<CachedQuery>& put,
                                const std::vector<std::string>& remove) {
  if (put.size() > kMaxQueriesPut || remove.size() > kMaxQueriesRemove) return Error{"too many queries"};

  // Writing the texts is the costly part; it happens before the connection lock is taken.
  std::vector<PreparedEntry> prepared;
  prepared.reserve(put.size());
  for (const auto& entry : put) {
    std::string text = write_compact_json(entry.value);
    if (entry.key.empty() || entry.key.size() > kMaxQueryKeyBytes || text.size() > kMaxQueryValueBytes) continue;
    const std::int64_t updated_at = entry.updated_at > 0 ? entry.updated_at : static_cast<std::int64_t>(now_millis());
    prepared.push_back({entry.key, std::move(text), updated_at});
  }

  return run_on_account_cache(caches, account_id, [&](Connection& connection) -> Result<Json> {
    auto transaction = VELMO_TRY(Transaction::begin(connection));
    if (!remove.empty()) {
      auto statement = VELMO_TRY(connection.prepare(kRemoveOne));
      for (const auto& key : remove) VELMO_TRY(run_for_key(statement, key));
    }
    if (!prepared.empty()) {
      auto statement = VELMO_TRY(connection.prepare(kUpsert));
      for (const auto& entry : prepared) {
        VELMO_TRY(statement.reset());
        VELMO_TRY(statement.bind_text(1, entry.key));
        VELMO_TRY(statement.bind_text(2, entry.text));
        VELMO_TRY(statement.bind_int64(3, entry.updated_at));
        VELMO_TRY(statement.run());
      }
    }
    {
      auto statement = VELMO_TRY(connection.prepare(kKeepNewest));
      VELMO_TRY(statement.bind_int64(1, kQueriesKept));
      VELMO_TRY(statement.run());
    }
    VELMO_TRY(transaction.commit());
    return Json(nullptr);
  });
}

Result<JsonText> cache_queries_load(Caches& caches, std::string_view account_id) {
  JsonWriter entries;
  entries.begin_array();
  auto loaded = run_on_account_cache(caches, account_id, [&](Connection& connection) -> Result<Json> {
    auto statement = VELMO_TRY(connection.prepare(kLoad));
    while (VELMO_TRY(statement.step())) {
      const auto key = VELMO_TRY(statement.column_text_view(0));
      const auto text = VELMO_TRY(statement.column_text_view(1));
      const auto updated_at = VELMO_TRY(statement.column_int64(2));
      const auto value = StoredJson::read(text);
      if (!value) continue;
      // The record's members in their fixed order; the value keeps its members sorted, as stored.
      entries.begin_object().key("key").string(key).key("value").stored(*value);
      entries.key("updatedAt").integer(updated_at).end_object();
    }
    return Json(nullptr);
  });
  if (!loaded.ok()) return loaded.release_error();
  return std::move(entries.end_array()).finish();
}

Result<Json> cache_trim(Caches& caches, std::string_view account_id, std::int64_t older_than, std::int64_t cap_bytes) {
  if (cap_bytes < 0) return Error{"invalid cap"};
  return run_on_account_cache(caches, account_id, [&](Connection& connection) -> Result<Json> {
    auto transaction = VELMO_TRY(Transaction::begin(connection));
    std::int64_t removed = 0;
    {
      auto statement = VELMO_TRY(connection.prepare(kRemoveOld));
      VELMO_TRY(statement.bind_int64(1, older_than));
      VELMO_TRY(statement.run());
      removed = connection.changes();
    }
    std::int64_t total = 0;
    {
      auto statement = VELMO_TRY(connection.prepare(kTotalSize));
      VELMO_TRY(statement.step_to_row());
      total = VELMO_TRY(statement.column_int64(0));
    }
    if (total > cap_bytes) {
      std::vector<std::pair<std::string, std::int64_t>> rows;
      {
        auto statement = VELMO_TRY(connection.prepare(kOldestFirst));
        while (VELMO_TRY(statement.step())) {
          auto key = VELMO_TRY(statement.column_text(0));
          rows.emplace_back(std::move(key), VELMO_TRY(statement.column_int64(1)));
        }
      }
      auto remove = VELMO_TRY(connection.prepare(kRemoveOne));
      for (const auto& [key, size] : rows) {
        if (total <= cap_bytes) break;
        VELMO_TRY(run_for_key(remove, key));
        total -= size;
        ++removed;
      }
    }
    {
      auto statement = VELMO_TRY(connection.prepare(kRecord));
      VELMO_TRY(statement.bind_int64(1, cap_bytes));
      VELMO_TRY(statement.bind_int64(2, total));
      VELMO_TRY(statement.run());
    }
    VELMO_TRY(transaction.commit());
    return Json(removed);
  });
}

}  // namespace velmo::cache
