/*
 * Opens, rebuilds, uses and closes the encrypted databases of accounts through one shared
 * registry. An opening passes from the registry check through the account's opening lock, the key
 * store and open_cache_db to register_database; a job then looks the entry up and works under that
 * connection's own lock. The registry mutex is held just for map work, so slow disk or key calls
 * for one account don't hold up another.
 */
#include "cache/account_cache.hpp"
#include "base/log.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "cache/account_database.hpp"
#include "cache/cache_db.hpp"

namespace velmo::cache {
namespace {

// The answer may be out of date once the mutex is released, so open_account_cache asks again under
// the opening lock.
bool is_open(Caches& caches, std::string_view account_id) {
  std::lock_guard lock(caches.mutex);
  return caches.open.find(account_id) != caches.open.end();
}

// Holds the account's opening lock; drops the lock's registry entry when nobody else waits on it.
class OpeningLock {
 public:
  OpeningLock(Caches& caches, std::string_view account_id) : m_caches(caches), m_account_id(account_id) {
    {
      std::lock_guard lock(caches.mutex);
      auto& entry = caches.opening[m_account_id];
      if (!entry) entry = std::make_shared<std::mutex>();
      m_mutex = entry;
    }
    // Locked after the registry mutex is released: the current holder needs that mutex in is_open
    // and register_database, so waiting with it held would deadlock.
    m_mutex->lock();
  }
  ~OpeningLock() {
    m_mutex->unlock();
    std::lock_guard lock(m_caches.mutex);
    // Our copy goes before the count is read. With no waiter the map's copy is the only one, the
    // count is 1 and the entry is erased; one waiter makes it 2 and the entry stays.
    m_mutex.reset();
    const auto entry = m_caches.opening.find(m_account_id);
    // Copies are taken and dropped only under the registry lock, so the count is exact.
    if (entry != m_caches.opening.end() && entry->second.use_count() == 1) m_caches.opening.erase(entry);
  }
  OpeningLock(const OpeningLock&) = delete;
  OpeningLock& operator=(const OpeningLock&) = delete;

 private:
  Caches& m_caches;
  std::string m_account_id;
  std::shared_ptr<std::mutex> m_mutex;
};

Result<SecretString> store_new_key(CacheKeySource& keys, std::string_view account_id) {
  SecretString key = new_cache_key();
  // The key is handed out only after the store has taken it, so no database is created under a key
  // that would be lost.
  VELMO_TRY(keys.store(account_id, key));
  return key;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  // Links are not followed, so a dangling link counts as an existing file.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void register_database(Caches& caches, std::string_view account_id, Connection connection) {
  auto database = std::make_shared<AccountDatabase>(std::move(connection));
  // Declared outside the locked block so that a replaced connection is let go, and perhaps closed,
  // after the registry mutex is released.
  std::shared_ptr<AccountDatabase> replaced;
  {
    std::lock_guard lock(caches.mutex);
    auto& slot = caches.open[std::string(account_id)];
    replaced = std::move(slot);
    slot = std::move(database);
  }
}

}  // namespace

Result<std::optional<RebuildReason>> open_account_cache(Caches& caches, CacheKeySource& keys,
                                                        std::string_view account_id) {
  // Runs before the registry check, so an invalid id fails here.
  const auto path = VELMO_TRY(account_cache_path(caches, account_id));
  if (is_open(caches, account_id)) return std::optional<RebuildReason>();
  OpeningLock serial(caches, account_id);
  if (is_open(caches, account_id)) return std::optional<RebuildReason>();  // opened while we waited

  VELMO_TRY(keys.ready());
  // Missing folders are made 0700; the cache folder itself may be left open from an earlier run.
  VELMO_TRY(make_private_folder(path.parent_path()));

  std::optional<RebuildReason> reason;
  SecretString key;
  auto stored = VELMO_TRY(keys.read(account_id));
  if (stored && is_valid_cache_key(*stored)) {
    key = std::move(*stored);
  } else {
    key = VELMO_TRY(store_new_key(keys, account_id));
    // No key and no file is a first opening, not a rebuild, and leaves the reason empty. No key
    // but a file gives KeyMissing.
    if (file_exists(path)) {
      VELMO_TRY(delete_cache_files(path));
      reason = RebuildReason::KeyMissing;
    }
  }

  auto opened = open_cache_db(path, key);
  if (auto* failure = std::get_if<CacheOpenError>(&opened)) {
    // A Failed result returns before anything is deleted; the file and its key stay for a later
    // try.
    if (failure->kind == CacheOpenError::Kind::Failed) return Error{std::move(failure->text)};
    // Copied now, because failure points into opened, which the second open overwrites.
    const RebuildReason why = failure->reason;
    log_error("the cache for an account was unusable (", debug_name(why), "); rebuilding it");
    key = VELMO_TRY(store_new_key(keys, account_id));
    VELMO_TRY(delete_cache_files(path));
    opened = open_cache_db(path, key);
    if (auto* again = std::get_if<CacheOpenError>(&opened)) {
      if (again->kind == CacheOpenError::Kind::Failed) return Error{std::move(again->text)};
      return Error{"the rebuilt cache is unusable: " + std::string(debug_name(again->reason))};
    }
    reason = why;
  }
  register_database(caches, account_id, std::get<Connection>(std::move(opened)));
  return reason;
}

Result<Json> run_on_account_cache(Caches& caches, std::string_view account_id, const CacheWork& work) {
  try {
    std::shared_ptr<AccountDatabase> database;
    {
      std::lock_guard lock(caches.mutex);
      const auto entry = caches.open.find(account_id);
      if (entry == caches.open.end()) return Error{"the account's cache is not open"};
      // This reference keeps the connection alive if the account is closed during the job. It is
      // declared before the connection lock, so the lock is released before the reference is
      // dropped.
      database = entry->second;
    }
    std::lock_guard held(database->lock());
    return work(database->connection());
  } catch (...) {
    return Error{std::string(kJobFailedText)};
  }
}

Result<Json> cache_open(Caches& caches, CacheKeySource& keys, std::string_view account_id) {
  try {
    auto reason = VELMO_TRY(open_account_cache(caches, keys, account_id));
    Json answer = Json::object();
    // Both an account that was already open and a newly created database answer null.
    answer["rebuilt"] = reason ? Json(serialized_name(*reason)) : Json(nullptr);
    return answer;
  } catch (...) {
    return Error{std::string(kJobFailedText)};
  }
}

Result<Json> cache_close(Caches& caches, std::string_view account_id) {
  close_account_cache(caches, account_id);
  return Json(nullptr);
}

}  // namespace velmo::cache
