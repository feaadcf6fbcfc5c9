#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "secrets/secret_backend.hpp"

namespace velmo::secrets {

class SecretStore;

inline constexpr std::size_t kMaxAccounts = 5;
inline constexpr std::string_view kAccountsKey = "accounts";
inline constexpr std::string_view kAppLockKey = "app.lock";
inline constexpr std::string_view kTooManyAccounts = "too-many-accounts";

// Per-account secret keys: "account." + id + ".refresh" / ".session" / ".cache-key". The id goes in
// unchanged; callers check it against the account-id rule first.
std::string refresh_token_key(std::string_view account_id);
std::string session_token_key(std::string_view account_id);
std::string cache_key_key(std::string_view account_id);

// The signed-in accounts: valid account ids, ascending by byte value, without duplicates. Stored
// under "accounts" as a compact JSON array of strings. At most `kMaxAccounts` are added; a longer
// stored list is read whole.
using AccountIndex = std::vector<std::string>;

// Reads the index. An absent or unparsable value is the empty index; a failed backend read is an
// error, so that no caller rewrites the index (or purges) on the strength of a passing failure.
Result<AccountIndex> read_account_index(SecretBackend& backend);

// For answers that only show the index: every failure gives the empty index.
AccountIndex load_account_index(SecretBackend& backend);

// Writes `index` (sorted, unique) under "accounts".
Result<void> save_account_index(SecretBackend& backend, const AccountIndex& index);

// Writes one per-account secret (`key` is one of the three keys of `account_id`), entering the
// account in the index first: "secret storage is not ready", "invalid account id",
// "too-many-accounts" for a sixth account (nothing written), or the backend's error. When saving
// the index fails the value is not written. Runs under the store's account-index lock. Blocks.
Result<void> store_account_secret(SecretStore& store, std::string_view account_id, std::string_view key,
                                  std::string_view value);

// Removes the account's refresh token, session token and database key, in that order, stopping at
// the first failure. The index is left alone.
Result<void> delete_account_secrets(SecretBackend& backend, std::string_view account_id);

}  // namespace velmo::secrets
