#include "secrets/secret_store.hpp"
#include "base/log.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/verify.hpp"
#include "secrets/account_index.hpp"
#include "secrets/memory_backend.hpp"

namespace velmo::secrets {
namespace {

void report(std::string_view line) {
  log_error(line);
}

enum class Presence { Absent, Present };

// Whether the file is there. Only "no such file" is absence: any other failure is an error, so
// that a passing failure (permissions, I/O) never starts the first-run purge nor hides a vault.
Result<Presence> file_presence(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!error) return status.type() == std::filesystem::file_type::not_found ? Presence::Absent : Presence::Present;
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return Presence::Absent;
  return Error{error.message()};
}

// Removes what an earlier installation left in the credential store, then writes the marker. The
// first failure ends it; the marker stays unwritten, so the next start tries again.
void purge_earlier_installation(SecretBackend& keyring, const std::filesystem::path& dir) {
  constexpr std::string_view kCannotRemove = "could not remove an earlier installation's secrets: ";
  auto index = read_account_index(keyring);
  if (!index.ok()) {
    // Not "no accounts": purging on, the accounts' secrets would stay behind for good.
    report(std::string(kCannotRemove) + index.error().message);
    return;
  }
  for (const auto& id : index.value()) {
    auto deleted = delete_account_secrets(keyring, id);
    if (!deleted.ok()) {
      report(std::string(kCannotRemove) + deleted.error().message);
      return;
    }
  }
  if (!keyring.remove(kAccountsKey).ok()) return;
  if (!keyring.remove(kAppLockKey).ok()) return;
  auto marked = write_file_atomic(dir / kInstalledMarkerName, "1");
  if (!marked.ok()) report("could not mark the installation: " + marked.error().message);
}

StorageState start_with_keyring(const std::optional<std::filesystem::path>& dir,
                                std::shared_ptr<SecretBackend> keyring) {
  if (dir) {
    auto marker = file_presence(*dir / kInstalledMarkerName);
    if (!marker.ok()) {
      report("could not check the installation marker: " + marker.error().message);
    } else if (marker.value() == Presence::Absent) {
      purge_earlier_installation(*keyring, *dir);
    }
  }
  return storage::Ready{StorageMode::Keyring, std::move(keyring)};
}

StorageState start_without_keyring(const std::optional<std::filesystem::path>& dir, std::string reason) {
  report("no OS keyring: " + reason);
  if (!dir) return storage::NeedsChoice{std::move(reason)};
  if (read_choice(*dir) == Fallback::Memory)
    return storage::Ready{StorageMode::Memory, std::make_shared<MemoryBackend>()};
  // A vault is locked whatever the choice file says: were a damaged or missing choice to ask for a
  // new choice, the user's vault would be replaced without their knowing it was there. A vault whose
  // presence cannot be told counts as there; the unlock then reports why it cannot be read.
  const auto vault = file_presence(*dir / kVaultFileName);
  if (!vault.ok() || vault.value() == Presence::Present) return storage::Locked{};
  return storage::NeedsChoice{std::move(reason)};
}

}  // namespace

std::string_view storage_mode_name(StorageMode mode) {
  switch (mode) {
    case StorageMode::Keyring:
      return "keyring";
    case StorageMode::Passphrase:
      return "passphrase";
    case StorageMode::Memory:
      return "memory";
  }
  return "keyring";
}

SecretStore::SecretStore(std::optional<std::filesystem::path> dir, KeyringOpener open_keyring)
    : m_dir(std::move(dir)), m_open_keyring(std::move(open_keyring)) {}

std::optional<Fallback> read_choice(const std::filesystem::path& dir) {
  auto text = read_file(dir / kChoiceFileName);
  if (!text.ok()) return std::nullopt;
  const auto parsed = parse_json_record(text.value(), 1, {"fallback"});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto fallback = parsed->find("fallback");
  if (fallback == parsed->end() || fallback->is_null()) return Fallback::None;
  if (!fallback->is_string()) return std::nullopt;
  const auto& value = fallback->get_ref<const std::string&>();
  if (value == "passphrase") return Fallback::Passphrase;
  if (value == "memory") return Fallback::Memory;
  return std::nullopt;
}

OrderedJson storage_status(const StorageState& state) {
  OrderedJson status = OrderedJson::object();
  if (const auto* ready = std::get_if<storage::Ready>(&state)) {
    status["state"] = "ready";
    status["mode"] = storage_mode_name(ready->mode);
    status["accounts"] = load_account_index(*ready->backend);
  } else if (const auto* needs = std::get_if<storage::NeedsChoice>(&state)) {
    status["state"] = "needs-choice";
    status["reason"] = needs->reason;
  } else {
    VELMO_VERIFY(std::holds_alternative<storage::Locked>(state));
    status["state"] = "locked";
  }
  return status;
}

namespace {

// Runs the start-up when it has not run yet; `lock` holds the store mutex throughout.
void ensure_started(SecretStore::Lock& lock, const std::optional<std::filesystem::path>& dir,
                    const KeyringOpener& open_keyring) {
  if (!std::holds_alternative<storage::Uninitialised>(lock.state())) return;
  auto keyring = open_keyring();
  if (keyring.ok()) {
    lock.state() = start_with_keyring(dir, keyring.release_value());
  } else {
    lock.state() = start_without_keyring(dir, keyring.release_error().message);
  }
}

}  // namespace

OrderedJson init_secret_storage(SecretStore& store) {
  auto lock = store.lock();
  ensure_started(lock, store.m_dir, store.m_open_keyring);
  return storage_status(lock.state());
}

Result<std::shared_ptr<SecretBackend>> secret_storage_handle(SecretStore& store) {
  // The start-up without the status answer: a handle needs no read of the accounts index.
  auto lock = store.lock();
  ensure_started(lock, store.m_dir, store.m_open_keyring);
  if (const auto* ready = std::get_if<storage::Ready>(&lock.state())) return ready->backend;
  return Error{std::string(kNotReady)};
}

Result<OrderedJson> secret_storage_status(SecretStore& store) {
  return init_secret_storage(store);
}

}  // namespace velmo::secrets
