/*
 * Implements the backend's operations on one hash map, locking the mutex in each so that calls
 * from several threads take turns.
 */
#include "secrets/memory_backend.hpp"

namespace velmo::secrets {

Result<std::optional<SecretString>> MemoryBackend::get(std::string_view key) {
  const std::lock_guard lock(m_mutex);
  auto found = m_entries.find(key);
  if (found == m_entries.end()) return std::optional<SecretString>{};
  // A clone, so the caller's value stays intact when another thread replaces or removes the entry
  // after the lock is released.
  return std::optional<SecretString>(found->second.clone());
}

Result<void> MemoryBackend::set(std::string_view key, std::string_view value) {
  SecretString copy(value);  // made outside the lock; wiped if the insert throws
  const std::lock_guard lock(m_mutex);
  auto found = m_entries.find(key);
  if (found != m_entries.end()) {
    found->second = std::move(copy);  // the move-assignment wipes the old value first
  } else {
    // Only a new key needs a string of its own; lookups use the view directly.
    m_entries.emplace(std::string(key), std::move(copy));
  }
  return {};
}

Result<void> MemoryBackend::remove(std::string_view key) {
  const std::lock_guard lock(m_mutex);
  auto found = m_entries.find(key);
  if (found != m_entries.end()) m_entries.erase(found);
  return {};
}

}  // namespace velmo::secrets
