#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace velmo::api_proxy {
class RefreshHandles;
}
namespace velmo::cache {
struct Caches;
}

namespace velmo::secrets {

class SecretStore;

enum class TokenKind { Refresh, Session };

inline constexpr std::size_t kMaxTokenBytes = 4096;

// Decodes a "kind" argument: the text "refresh" or "session", or an object whose only member is
// so named and holds null. Nothing for any other value (the dispatcher's argument error).
std::optional<TokenKind> parse_token_kind(const Json& value);

// The three token commands. Each blocks on the secret store: run it on the blocking pool. Errors
// are the texts the interface sees.

// `store_token` (state "store", "proxy"; arguments "accountId", "kind", "value"): stores a session
// token, or the refresh token behind a handle of the proxy's table (the handle is used up even
// when the store then fails). Answers null. Errors: "invalid account id", "invalid token" (value
// not 1 to 4096 bytes), "a refresh token is stored by its handle", "secret storage is not ready",
// "too-many-accounts", a backend's text. The token is wiped when the command ends.
Result<Json> store_token(SecretStore& store, api_proxy::RefreshHandles& handles, std::string_view account_id,
                         TokenKind kind, SecretString value);

// `get_token` (state "store"; arguments "accountId", "kind"): the session token as a JSON string,
// or null. The refresh kind is refused: refresh tokens never leave the native side.
Result<Json> get_token(SecretStore& store, std::string_view account_id, TokenKind kind);

// `clear_token` (state "store" and, through the application handle, "caches"; arguments
// "accountId", "kind" optional): with a kind deletes that token; without one signs the account
// out: its three secrets, then its index entry, then (when those succeeded and `caches` is given)
// its open database and database files. A failure of the database step is written to the standard
// error stream and does not change the answer, null.
Result<Json> clear_token(cache::Caches* caches, SecretStore& store, std::string_view account_id,
                         std::optional<TokenKind> kind);

}  // namespace velmo::secrets
