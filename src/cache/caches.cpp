/*
 * Maps accounts to their files and takes them out of the registry. Paths are built from the shared
 * folder setting, while closing changes the open map under its mutex; deleting works on paths
 * alone and doesn't check whether a connection is open.
 */
#include "cache/caches.hpp"

#include <system_error>

#include "base/encoding.hpp"

namespace velmo::cache {

Result<std::filesystem::path> account_cache_path(const Caches& caches, std::string_view account_id) {
  // Checked before the id becomes part of a file name.
  if (!is_valid_account_id(account_id)) return Error{"invalid account id"};
  if (!caches.folder) return Error{"no app data directory"};
  std::string name = "velmo-";
  name.append(account_id);
  name += ".db";
  return *caches.folder / name;
}

std::array<std::filesystem::path, 4> cache_file_paths(const std::filesystem::path& database_path) {
  auto with_suffix = [&](const char* suffix) {
    std::filesystem::path path = database_path;
    // Appends without a separator: "velmo-x.db" becomes "velmo-x.db-wal", where operator/ would
    // name a child of it.
    path += suffix;
    return path;
  };
  return {database_path, with_suffix("-wal"), with_suffix("-shm"), with_suffix("-journal")};
}

void close_account_cache(Caches& caches, std::string_view account_id) {
  std::shared_ptr<AccountDatabase> removed;
  {
    std::lock_guard lock(caches.mutex);
    const auto entry = caches.open.find(account_id);
    if (entry == caches.open.end()) return;
    removed = std::move(entry->second);
    caches.open.erase(entry);
  }
  // `removed` is released here, outside the registry lock: closing may flush to disk.
}

Result<void> delete_cache_files(const std::filesystem::path& database_path) {
  for (const auto& path : cache_file_paths(database_path)) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
      return Error{"could not delete " + path.string() + ": " + error.message()};
  }
  return {};
}

}  // namespace velmo::cache
