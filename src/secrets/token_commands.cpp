#include "secrets/token_commands.hpp"
#include "base/log.hpp"

#include <algorithm>

#include "api_proxy/refresh_handles.hpp"
#include "base/encoding.hpp"
#include "cache/caches.hpp"
#include "secrets/account_index.hpp"
#include "secrets/secret_store.hpp"

namespace velmo::secrets {
namespace {

constexpr std::string_view kInvalidAccountId = "invalid account id";

std::string token_key(std::string_view account_id, TokenKind kind) {
  return kind == TokenKind::Refresh ? refresh_token_key(account_id) : session_token_key(account_id);
}

Result<void> write_account_token(SecretStore& store, std::string_view account_id, TokenKind kind,
                                 const SecretString& token) {
  return store_account_secret(store, account_id, token_key(account_id, kind), token.view());
}

Result<std::optional<SecretString>> read_account_token(SecretStore& store, std::string_view account_id) {
  auto backend = VELMO_TRY(secret_storage_handle(store));
  return backend->get(session_token_key(account_id));
}

Result<void> clear_account_token(SecretStore& store, std::string_view account_id, std::optional<TokenKind> kind) {
  auto backend = VELMO_TRY(secret_storage_handle(store));
  if (kind) return backend->remove(token_key(account_id, *kind));
  // Sign-out. Under the index lock, so that a secret stored for this account meanwhile either
  // lands before the deletions or finds the account unlisted and lists it again.
  const auto index_lock = store.lock_account_index();
  VELMO_TRY(delete_account_secrets(*backend, account_id));
  auto index = VELMO_TRY(read_account_index(*backend));
  const auto listed = std::find(index.begin(), index.end(), account_id);
  if (listed == index.end()) return {};
  index.erase(listed);
  return save_account_index(*backend, index);
}

// The signed-out account's database: closed, then its files deleted. Failures are only reported.
void delete_signed_out_cache(cache::Caches& caches, std::string_view account_id) {
  cache::close_account_cache(caches, account_id);
  auto path = cache::account_cache_path(caches, account_id);
  auto deleted = path.ok() ? cache::delete_cache_files(path.value()) : Result<void>(path.release_error());
  if (!deleted.ok())
    log_error("could not delete a signed-out account's cache: ", deleted.error().message);
}

}  // namespace

std::optional<TokenKind> parse_token_kind(const Json& value) {
  auto from_name = [](std::string_view name) -> std::optional<TokenKind> {
    if (name == "refresh") return TokenKind::Refresh;
    if (name == "session") return TokenKind::Session;
    return std::nullopt;
  };
  if (value.is_string()) return from_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return from_name(value.begin().key());
  return std::nullopt;
}

Result<Json> store_token(SecretStore& store, api_proxy::RefreshHandles& handles, std::string_view account_id,
                         TokenKind kind, SecretString value) {
  if (!is_valid_account_id(account_id)) return Error{std::string(kInvalidAccountId)};
  if (value.empty() || value.size() > kMaxTokenBytes) return Error{"invalid token"};
  SecretString token;
  if (kind == TokenKind::Refresh) {
    auto taken = api_proxy::take_refresh_handle(handles, value.view());
    if (!taken) return Error{"a refresh token is stored by its handle"};
    token = std::move(*taken);
  } else {
    token = std::move(value);
  }
  VELMO_TRY(write_account_token(store, account_id, kind, token));
  return Json(nullptr);
}

Result<Json> get_token(SecretStore& store, std::string_view account_id, TokenKind kind) {
  if (!is_valid_account_id(account_id)) return Error{std::string(kInvalidAccountId)};
  if (kind == TokenKind::Refresh) return Error{"refresh tokens never leave the native side"};
  auto token = VELMO_TRY(read_account_token(store, account_id));
  if (!token) return Json(nullptr);
  return Json(std::string(token->view()));
}

Result<Json> clear_token(cache::Caches* caches, SecretStore& store, std::string_view account_id,
                         std::optional<TokenKind> kind) {
  if (!is_valid_account_id(account_id)) return Error{std::string(kInvalidAccountId)};
  VELMO_TRY(clear_account_token(store, account_id, kind));
  if (!kind && caches != nullptr) delete_signed_out_cache(*caches, account_id);
  return Json(nullptr);
}

}  // namespace velmo::secrets
