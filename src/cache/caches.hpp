#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmo::cache {

// One account's open connection with its own lock; defined in velmo_cache.
class AccountDatabase;

// The registry of open account databases. Made once at set-up and shared with every command.
struct Caches {
  // The folder of the account databases; absent when the local-data folder cannot be resolved.
  // Set once at set-up, read-only afterwards.
  std::optional<std::filesystem::path> folder;
  // Guards `open` only; never held across database, file or secret-store work, and never held
  // together with a connection lock.
  std::mutex mutex;
  // Account id to its open connection. The map holds one reference, each running job another, so
  // removing an entry never interrupts a job.
  std::map<std::string, std::shared_ptr<AccountDatabase>, std::less<>> open;
  // Account id to the lock that serialises its openings; guarded by `mutex`, taken without it.
  // An entry lives only while an opening holds or waits for it.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> opening;
};

// The path of the account's database file, "velmo-<accountId>.db" in `caches.folder`. Fails with
// "invalid account id" (checked first) or "no app data directory". Touches no file.
Result<std::filesystem::path> account_cache_path(const Caches& caches, std::string_view account_id);

// The database file and its "-wal", "-shm" and "-journal" companions, in that order.
std::array<std::filesystem::path, 4> cache_file_paths(const std::filesystem::path& database_path);

// Removes the account's entry from the registry, if any. A job still running on the connection
// keeps it open until that job ends. Never fails; the id is not checked.
void close_account_cache(Caches& caches, std::string_view account_id);

// Deletes the files of `cache_file_paths` in their order, skipping missing ones. The first other
// failure stops the deletion (the files before it are gone) and answers
// "could not delete <path>: <system error>".
Result<void> delete_cache_files(const std::filesystem::path& database_path);

}  // namespace velmo::cache
