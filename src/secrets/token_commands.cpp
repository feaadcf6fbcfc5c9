/*
 * Reads, writes and deletes account tokens in whichever backend the secret store has active.
 * Account ids are checked before the store is touched, except in write_account_token, which makes
 * no check of its own and relies on check_token_arguments having run. Removing a whole account
 * holds the account-index lock across both the deletions and the index update. Failures travel
 * back as Result errors, and VELMO_TRY ends a function at the first one.
 */
#include "secrets/token_commands.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "secrets/account_index.hpp"
#include "secrets/secret_store.hpp"

namespace velmo::secrets {
namespace {

constexpr std::string_view kInvalidAccountId = "invalid account id";

std::string token_key(std::string_view account_id, TokenKind kind) {
  return kind == TokenKind::Refresh ? refresh_token_key(account_id) : session_token_key(account_id);
}

// Takes no kind: it can only build the session key, so a refresh token cannot come out this way.
Result<std::optional<SecretString>> read_account_token(SecretStore& store, std::string_view account_id) {
  auto backend = VELMO_TRY(secret_storage_handle(store));
  return backend->get(session_token_key(account_id));
}

Result<void> remove_account_token(SecretStore& store, std::string_view account_id, std::optional<TokenKind> kind) {
  auto backend = VELMO_TRY(secret_storage_handle(store));
  // A single token goes without the index lock, because the account stays listed and the index is
  // not touched.
  if (kind) return backend->remove(token_key(account_id, *kind));
  // Sign-out. Under the index lock, so that a secret stored for this account meanwhile either
  // lands before the deletions or finds the account unlisted and lists it again.
  const auto index_lock = store.lock_account_index();
  // Secrets go before the index entry: if a deletion fails, the account is still listed and no
  // secret is left behind unlisted.
  VELMO_TRY(delete_account_secrets(*backend, account_id));
  auto index = VELMO_TRY(read_account_index(*backend));
  const auto listed = std::find(index.begin(), index.end(), account_id);
  if (listed == index.end()) return {};
  index.erase(listed);
  return save_account_index(*backend, index);
}

}  // namespace

std::optional<TokenKind> parse_token_kind(const Json& value) {
  auto from_name = [](std::string_view name) -> std::optional<TokenKind> {
    if (name == "refresh") return TokenKind::Refresh;
    if (name == "session") return TokenKind::Session;
    return std::nullopt;
  };
  if (value.is_string()) return from_name(value.get_ref<const std::string&>());
  // {"refresh":null} gives Refresh, while {"refresh":1} or a second member gives nothing. The size
  // test comes first so that begin() has a member to read.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return from_name(value.begin().key());
  return std::nullopt;
}

Result<void> check_token_arguments(std::string_view account_id, const SecretString& value) {
  if (!is_valid_account_id(account_id)) return Error{std::string(kInvalidAccountId)};
  if (value.empty() || value.size() > kMaxTokenBytes) return Error{"invalid token"};
  return {};
}

Result<void> write_account_token(SecretStore& store, std::string_view account_id, TokenKind kind,
                                 const SecretString& token) {
  return store_account_secret(store, account_id, token_key(account_id, kind), token.view());
}

Result<Json> get_token(SecretStore& store, std::string_view account_id, TokenKind kind) {
  if (!is_valid_account_id(account_id)) return Error{std::string(kInvalidAccountId)};
  // Refused before the store is reached, so the answer is the same whether or not a backend is
  // ready.
  if (kind == TokenKind::Refresh) return Error{"refresh tokens never leave the native side"};
  auto token = VELMO_TRY(read_account_token(store, account_id));
  if (!token) return Json(nullptr);
  return Json(std::string(token->view()));
}

Result<void> clear_account_token(SecretStore& store, std::string_view account_id, std::optional<TokenKind> kind) {
  if (!is_valid_account_id(account_id)) return Error{std::string(kInvalidAccountId)};
  return remove_account_token(store, account_id, kind);
}

}  // namespace velmo::secrets
