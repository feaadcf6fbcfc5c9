#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace velmo::cache {

// Where account database keys are kept: the secret "account.<accountId>.cache-key". Calls block
// (they may reach the secret service) and come from the blocking pool.
class CacheKeySource {
 public:
  virtual ~CacheKeySource() = default;
  // Succeeds when the store can be used; else "secret storage is not ready".
  virtual Result<void> ready() = 0;
  // The stored value, or nothing when none is stored. Errors: "secret storage is not ready" or the
  // store's own text.
  virtual Result<std::optional<SecretString>> read(std::string_view account_id) = 0;
  // Stores `key`, replacing an earlier one, and enters the account into the accounts index.
  // Errors: "secret storage is not ready", "too-many-accounts" or the store's own text.
  virtual Result<void> store(std::string_view account_id, const SecretString& key) = 0;
};

}  // namespace velmo::cache
