#pragma once

#include <mutex>

#include "secrets/secret_backend.hpp"
#include "vault/vault_file.hpp"

namespace velmo::vault {

// Secrets of the passphrase mode: answered from the opened vault in memory, the whole file sealed
// again after every change. Each operation holds the backend's lock for its whole run, the file
// write included, so writes never overlap. A change whose write fails stays in memory (later reads
// see it and the next successful write carries it) and the caller gets the write error.
class VaultBackend final : public secrets::SecretBackend {
 public:
  explicit VaultBackend(OpenVault vault) : m_vault(std::move(vault)) {}

  // Never fails and never touches the file.
  Result<std::optional<SecretString>> get(std::string_view key) override;
  // Rewrites the file with a fresh nonce, also when the value is unchanged. A key or value that is
  // not UTF-8 is refused before anything changes: the file could not carry it.
  Result<void> set(std::string_view key, std::string_view value) override;
  // An absent key writes nothing.
  Result<void> remove(std::string_view key) override;

 private:
  std::mutex m_mutex;  // guards m_vault and the file; taken after the secret store's lock, never before
  OpenVault m_vault;
};

}  // namespace velmo::vault
