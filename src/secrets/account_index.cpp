/*
 * Keeps the list of account ids beside the per-account secrets in one backend. Storing a secret
 * takes the index lock, reads the list, adds the id if it is new and only then writes the value.
 * Reading sorts and filters what was stored, which the binary search in the store path relies on.
 */
#include "secrets/account_index.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "secrets/secret_store.hpp"

namespace velmo::secrets {
namespace {

std::string account_key(std::string_view account_id, std::string_view suffix) {
  std::string key = "account.";
  key.append(account_id);
  key.append(suffix);
  return key;
}

AccountIndex parse_account_index(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  AccountIndex index;
  for (const auto& element : *parsed) {
    // One element that is not a string empties the whole index, while a string that fails the id
    // check is merely skipped.
    if (!element.is_string()) return {};
    const auto& id = element.get_ref<const std::string&>();
    if (is_valid_account_id(id)) index.push_back(id);
  }
  std::sort(index.begin(), index.end());  // std::string compares bytes as unsigned: "-" < "0" < "A" < "_" < "a"
  // std::unique drops only neighbouring repeats, so it needs the sort before it.
  index.erase(std::unique(index.begin(), index.end()), index.end());
  return index;
}

}  // namespace

std::string refresh_token_key(std::string_view account_id) {
  return account_key(account_id, ".refresh");
}
std::string session_token_key(std::string_view account_id) {
  return account_key(account_id, ".session");
}
std::string cache_key_key(std::string_view account_id) {
  return account_key(account_id, ".cache-key");
}

Result<AccountIndex> read_account_index(SecretBackend& backend) {
  auto stored = VELMO_TRY(backend.get(kAccountsKey));
  if (!stored) return AccountIndex{};
  return parse_account_index(stored->view());
}

AccountIndex load_account_index(SecretBackend& backend) {
  auto index = read_account_index(backend);
  return index.ok() ? index.release_value() : AccountIndex{};
}

Result<void> save_account_index(SecretBackend& backend, const AccountIndex& index) {
  return backend.set(kAccountsKey, to_compact_json(Json(index)));
}

Result<void> store_account_secret(SecretStore& store, std::string_view account_id, std::string_view key,
                                  std::string_view value) {
  auto backend = VELMO_TRY(secret_storage_handle(store));
  if (!is_valid_account_id(account_id)) return Error{"invalid account id"};
  // Held through the value's write too: a sign-out running meanwhile must not drop the id of an
  // account whose secret lands after its deletions.
  const auto index_lock = store.lock_account_index();
  auto index = VELMO_TRY(read_account_index(*backend));
  // The first id not below the new one is either the same id or the insertion point that keeps the
  // order: an id sorting between two stored ones goes in at position 1.
  const auto place = std::lower_bound(index.begin(), index.end(), account_id);
  if (place == index.end() || *place != account_id) {
    // Only a new id meets the limit; with five stored, a listed account can still replace its
    // secrets.
    if (index.size() >= kMaxAccounts) return Error{std::string(kTooManyAccounts)};
    index.insert(place, std::string(account_id));
    // Saved before the value, so a failed value write can leave a listed id without that secret,
    // but not a new secret under an unlisted id.
    VELMO_TRY(save_account_index(*backend, index));
  }
  return backend->set(key, value);
}

Result<void> delete_account_secrets(SecretBackend& backend, std::string_view account_id) {
  VELMO_TRY(backend.remove(refresh_token_key(account_id)));
  VELMO_TRY(backend.remove(session_token_key(account_id)));
  return backend.remove(cache_key_key(account_id));
}

}  // namespace velmo::secrets
