#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "secrets/secret_backend.hpp"

namespace velmo::secrets {

// Secrets kept in memory for the life of the process and never written anywhere. Each value's
// buffer is wiped when it is replaced, removed or destroyed. Never fails.
class MemoryBackend final : public SecretBackend {
 public:
  Result<std::optional<SecretString>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  std::mutex m_mutex;  // guards m_entries for each whole operation; a backend's lock comes after the store's
  std::unordered_map<std::string, SecretString, Hash, std::equal_to<>> m_entries;
};

}  // namespace velmo::secrets
