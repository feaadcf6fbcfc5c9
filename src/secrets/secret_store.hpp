#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "secrets/secret_backend.hpp"

namespace velmo::secrets {

// Files of the local data folder.
inline constexpr std::string_view kChoiceFileName = "secret-storage.json";
inline constexpr std::string_view kVaultFileName = "secrets.vault";
inline constexpr std::string_view kInstalledMarkerName = "installed";

// The text of the error every caller gets while no backend is active.
inline constexpr std::string_view kNotReady = "secret storage is not ready";

enum class StorageMode : std::uint8_t { Keyring = 0, Passphrase = 1, Memory = 2 };
// "keyring", "passphrase" or "memory".
std::string_view storage_mode_name(StorageMode mode);

namespace storage {
struct Uninitialised {};  // the start-up has not run yet
struct Ready {
  StorageMode mode;
  std::shared_ptr<SecretBackend> backend;
};
struct NeedsChoice {
  std::string reason;  // always the credential store's error text
};
struct Locked {};  // the chosen vault exists but has not been opened in this run
}  // namespace storage
using StorageState = std::variant<storage::Uninitialised, storage::Ready, storage::NeedsChoice, storage::Locked>;

// The fallback recorded in "secret-storage.json".
enum class Fallback { None, Passphrase, Memory };

// Opens the operating system's credential store; see `keyring_backend`.
using KeyringOpener = std::function<Result<std::shared_ptr<SecretBackend>>()>;

// The one place secrets live, for the whole run. Made once by set-up and shared by reference
// count. Which backend is active is decided by `init_secret_storage` at first use; after that the
// state only moves forward (needs-choice or locked to ready) and never back.
//
// Lock order: the store mutex, then the account-index mutex, then a backend's own lock. The store
// mutex is held through the whole start-up (credential-store calls and file work included), the
// storage choice and the unlock; everyone else holds it only to read the state.
class SecretStore {
 public:
  // `dir`: the local data folder, absent when it cannot be resolved; it need not exist yet.
  // `open_keyring` is called at most once per run.
  SecretStore(std::optional<std::filesystem::path> dir, KeyringOpener open_keyring);
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  const std::optional<std::filesystem::path>& dir() const { return m_dir; }

  // The store mutex, held for as long as this object lives; the state is reached only through it.
  // The storage choice and the vault unlock hold one through their whole operation.
  class Lock {
   public:
    StorageState& state() { return m_store->m_state; }
    const std::optional<std::filesystem::path>& dir() const { return m_store->m_dir; }

   private:
    friend class SecretStore;
    explicit Lock(SecretStore& store) : m_store(&store), m_lock(store.m_mutex) {}
    SecretStore* m_store;
    std::unique_lock<std::mutex> m_lock;
  };
  Lock lock() { return Lock(*this); }

  // Serialises every load-change-save of the accounts index together with the secret writes that
  // depend on it, so that two sign-ins or sign-outs at once cannot lose each other's id. Take it
  // after `secret_storage_handle` has answered; never take the store mutex while holding it.
  std::unique_lock<std::mutex> lock_account_index() { return std::unique_lock(m_index_mutex); }

 private:
  friend OrderedJson init_secret_storage(SecretStore& store);
  friend Result<std::shared_ptr<SecretBackend>> secret_storage_handle(SecretStore& store);

  const std::optional<std::filesystem::path> m_dir;
  const KeyringOpener m_open_keyring;
  std::mutex m_mutex;  // the store mutex: guards m_state
  StorageState m_state;
  std::mutex m_index_mutex;  // guards the "accounts" value from its load to its save
};

// Runs the start-up when it has not run in this run, then answers the status. Never fails. Blocks
// on the credential store and the disk; call it on the blocking pool.
//
// Start-up: the credential store when it opens (purging an earlier installation's secrets first
// when the folder has no "installed" marker); otherwise memory when that is the recorded choice;
// otherwise locked when a vault file is there (whatever state the choice file is in); otherwise
// needs-choice with the credential store's error text.
OrderedJson init_secret_storage(SecretStore& store);

// The active backend, after making sure the start-up has run; "secret storage is not ready" in
// needs-choice and locked. The reference keeps the backend alive; use it without any store lock.
Result<std::shared_ptr<SecretBackend>> secret_storage_handle(SecretStore& store);

// The status answer for `state` (not `Uninitialised`), called with the store mutex held:
// {"state":"ready","mode":…,"accounts":[…]}, {"state":"needs-choice","reason":…} or
// {"state":"locked"}, keys in that order. Reads the accounts index through a ready backend; a
// failed read lists no accounts.
OrderedJson storage_status(const StorageState& state);

// The fallback recorded in `dir`'s "secret-storage.json"; nothing when the file is missing,
// unreadable or unusable (not an object, a repeated key, a value other than the two texts).
std::optional<Fallback> read_choice(const std::filesystem::path& dir);

// Command `secret_storage_status` (state "store"; no arguments): the status after the start-up.
Result<OrderedJson> secret_storage_status(SecretStore& store);

}  // namespace velmo::secrets
