#pragma once

#include <optional>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "secrets/secret_store.hpp"

namespace velmo::secrets {

// Decodes the "fallback" argument: exactly "passphrase" or "memory"; nothing for any other value
// (the dispatcher's argument error).
std::optional<Fallback> parse_fallback(const Json& value);

// The record of "secret-storage.json" for `fallback`, as written: {LF, two spaces, the member, LF}.
std::string choice_file_text(Fallback fallback);

// Command `secret_storage_choose` (state "store"; arguments "fallback", "passphrase" optional):
// from needs-choice or locked, makes the store ready on a new empty vault or on memory and records
// the choice; answers the new status. Holds the store lock throughout, key derivation included.
// Blocks: run it on the blocking pool. `fallback` is Passphrase or Memory. Errors: "secret storage
// is already set up", "no app data directory", "a passphrase is required", the vault's texts, or the
// system's text when the choice cannot be recorded. A failure leaves the state as it was, and a
// vault on disk is deleted only after the memory choice has been recorded. The passphrase is wiped
// when the call ends.
Result<OrderedJson> secret_storage_choose(SecretStore& store, Fallback fallback,
                                          std::optional<SecretString> passphrase);

// Command `secret_storage_unlock` (state "store"; argument "passphrase"): from locked, opens the
// vault and makes the store ready on it; answers the new status. Holds the store lock throughout.
// Blocks: run it on the blocking pool. Errors: "secret storage is not locked", "no app data
// directory", "wrong-passphrase", or the vault's read text. Never writes; a failure changes
// nothing. The passphrase is wiped when the call ends.
Result<OrderedJson> secret_storage_unlock(SecretStore& store, SecretString passphrase);

}  // namespace velmo::secrets
