/*
 * Serves reads from the entries of an opened vault and, for a change, updates the entries first
 * and then reseals the file, returning the result of that write.
 */
#include "vault/vault_backend.hpp"

namespace velmo::vault {

Result<std::optional<SecretString>> VaultBackend::get(std::string_view key) {
  const std::lock_guard lock(m_mutex);
  const auto found = m_vault.entries.find(key);
  if (found == m_vault.entries.end()) return std::optional<SecretString>{};
  // A clone, because the stored value may be replaced or erased as soon as the lock is released.
  return std::optional<SecretString>(found->second.clone());
}

Result<void> VaultBackend::set(std::string_view key, std::string_view value) {
  if (!is_valid_utf8(key) || !is_valid_utf8(value)) return Error{"a secret must be UTF-8 text"};
  // Copied before locking, so other callers do not wait for it.
  SecretString copy(value);
  const std::lock_guard lock(m_mutex);
  const auto found = m_vault.entries.find(key);
  if (found != m_vault.entries.end()) {
    found->second = std::move(copy);  // the move-assignment wipes the old value first
  } else {
    m_vault.entries.emplace(std::string(key), std::move(copy));
  }
  return seal_vault(m_vault);
}

Result<void> VaultBackend::remove(std::string_view key) {
  const std::lock_guard lock(m_mutex);
  const auto found = m_vault.entries.find(key);
  if (found == m_vault.entries.end()) return {};
  m_vault.entries.erase(found);  // the value wipes itself
  return seal_vault(m_vault);
}

}  // namespace velmo::vault
