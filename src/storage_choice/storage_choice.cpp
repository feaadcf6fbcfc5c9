#include "storage_choice/storage_choice.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/verify.hpp"
#include "secrets/memory_backend.hpp"
#include "vault/vault_backend.hpp"

namespace velmo::secrets {
namespace {

constexpr std::string_view kNoFolder = "no app data directory";

}  // namespace

std::optional<Fallback> parse_fallback(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "passphrase") return Fallback::Passphrase;
  if (text == "memory") return Fallback::Memory;
  return std::nullopt;
}

std::string choice_file_text(Fallback fallback) {
  VELMO_VERIFY(fallback != Fallback::None);
  const std::string_view name = fallback == Fallback::Passphrase ? "passphrase" : "memory";
  return to_indented_json(Json{{"fallback", name}});
}

Result<OrderedJson> secret_storage_choose(SecretStore& store, Fallback fallback,
                                          std::optional<SecretString> passphrase) {
  VELMO_VERIFY(fallback != Fallback::None);
  (void)init_secret_storage(store);
  auto lock = store.lock();
  if (!std::holds_alternative<storage::NeedsChoice>(lock.state()) &&
      !std::holds_alternative<storage::Locked>(lock.state()))
    return Error{"secret storage is already set up"};
  if (!lock.dir()) return Error{std::string(kNoFolder)};
  const std::filesystem::path& dir = *lock.dir();

  storage::Ready ready;
  if (fallback == Fallback::Memory) {
    ready = {StorageMode::Memory, std::make_shared<MemoryBackend>()};
  } else {
    if (!passphrase) return Error{"a passphrase is required"};
    auto vault = vault::create_vault(dir / kVaultFileName, *passphrase);
    if (!vault.ok()) return vault.release_error();
    ready = {StorageMode::Passphrase, std::make_shared<vault::VaultBackend>(vault.release_value())};
  }

  auto recorded = write_file_atomic(dir / kChoiceFileName, choice_file_text(fallback));
  if (!recorded.ok()) return recorded.release_error();  // the new backend goes, its key wiped
  if (fallback == Fallback::Memory) {
    // Only now that memory is the recorded choice: a vault deleted before would be lost for good
    // had the record then failed. A file that cannot be deleted is merely left behind.
    std::error_code ignored;
    std::filesystem::remove(dir / kVaultFileName, ignored);
  }
  lock.state() = std::move(ready);
  return storage_status(lock.state());
}

Result<OrderedJson> secret_storage_unlock(SecretStore& store, SecretString passphrase) {
  (void)init_secret_storage(store);
  auto lock = store.lock();
  if (!std::holds_alternative<storage::Locked>(lock.state())) return Error{"secret storage is not locked"};
  if (!lock.dir()) return Error{std::string(kNoFolder)};
  auto vault = vault::open_vault(*lock.dir() / kVaultFileName, passphrase);
  if (!vault.ok()) {
    if (vault::is_wrong_passphrase(vault.error())) return Error{"wrong-passphrase"};
    return vault.release_error();
  }
  lock.state() = storage::Ready{StorageMode::Passphrase, std::make_shared<vault::VaultBackend>(vault.release_value())};
  return storage_status(lock.state());
}

}  // namespace velmo::secrets
