#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace velmo::secrets {

class SecretStore;

enum class TokenKind { Refresh, Session };

inline constexpr std::size_t kMaxTokenBytes = 4096;

// Decodes a "kind" argument: the text "refresh" or "session", or an object whose only member is
// so named and holds null. Nothing for any other value (the dispatcher's argument error).
std::optional<TokenKind> parse_token_kind(const Json& value);

// The token primitives of the token commands. Those that touch the store block on it: run them on
// the blocking pool. Errors are the texts the interface sees. Exchanging a refresh handle and
// closing a signed-out account's database are the commands' own steps.

// The checks `store_token` makes before anything else: "invalid account id", then "invalid token"
// (`value`, a token or a handle, not 1 to 4096 bytes). Pure.
Result<void> check_token_arguments(std::string_view account_id, const SecretString& value);

// Stores `token` as the account's token of `kind` through the store's one entry for account
// secrets (the account enters the index first). Errors: "secret storage is not ready",
// "too-many-accounts", a backend's text.
Result<void> write_account_token(SecretStore& store, std::string_view account_id, TokenKind kind,
                                 const SecretString& token);

// `get_token`: the session token as a JSON string, or null. Errors: "invalid account id", the
// refusal of the refresh kind (refresh tokens never leave the native side), "secret storage is not
// ready", a backend's text.
Result<Json> get_token(SecretStore& store, std::string_view account_id, TokenKind kind);

// With a kind deletes that token. Without one removes the account: its three secrets, then its
// index entry (written only when it was listed). Errors: "invalid account id", "secret storage is
// not ready", a backend's text; a failing step stops the ones after it.
Result<void> clear_account_token(SecretStore& store, std::string_view account_id, std::optional<TokenKind> kind);

}  // namespace velmo::secrets
