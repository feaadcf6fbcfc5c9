#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace velmo::secrets {

// Where secrets live: a key-value store of texts. Shared by reference count between the secret
// store and every caller that took a handle; every operation may run on several threads at once
// and may block (call it on the blocking pool). An absent key is never an error.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // The value under `key`, or nothing when the key holds none; an error text when the store
  // cannot tell (a locked or unreachable store is an error, never "absent").
  virtual Result<std::optional<SecretString>> get(std::string_view key) = 0;

  // Stores `value` under `key`, replacing an earlier value.
  virtual Result<void> set(std::string_view key, std::string_view value) = 0;

  // Removes `key`; removing an absent key succeeds.
  virtual Result<void> remove(std::string_view key) = 0;
};

}  // namespace velmo::secrets
