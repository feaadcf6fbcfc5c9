#include "api_proxy/api_proxy.hpp"
#include "app_lock/app_lock.hpp"
#include "app_lock/user_verifier.hpp"
#include "base/log.hpp"
#include "cache/account_cache.hpp"
#include "cache/caches.hpp"
#include "secrets/account_index.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/token_commands.hpp"
#include "shell/command.hpp"
#include "storage_choice/storage_choice.hpp"

// The secret store's and the app lock's commands. Each blocks on the secret store and runs on the
// pool. Sign-out and the exchange of a refresh handle are orchestrated here: the subsystems only
// offer the steps.
namespace velmo::shell {
namespace {

Result<secrets::TokenKind> read_token_kind(const Json& value) {
  if (auto kind = secrets::parse_token_kind(value)) return *kind;
  return Error{"unknown variant, expected `refresh` or `session`"};
}

secrets::SecretStore& store_of(CommandEnv& env) {
  return env.state<secrets::SecretStore>();
}

Result<OrderedJson> secret_storage_status(NoArgs&, CommandEnv& env) {
  return secrets::secret_storage_status(store_of(env));
}

struct StoreToken {
  std::string account;
  secrets::TokenKind kind;
  SecretString value;  // the session token, or the handle of a refresh token
};
Result<StoreToken> read_store_token(CommandArgs& args) {
  StoreToken call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.kind = VELMO_TRY(args.record("kind", read_token_kind));
  call.value = VELMO_TRY(args.secret("value"));
  return call;
}

// A refresh token is stored only through the handle the proxy gave out in its place; the handle
// is used up before the store is touched, so it is gone even when storing then fails.
Result<Json> store_token(StoreToken& call, CommandEnv& env) {
  VELMO_TRY(secrets::check_token_arguments(call.account, call.value));
  SecretString token = std::move(call.value);
  if (call.kind == secrets::TokenKind::Refresh) {
    auto taken = api_proxy::take_refresh_handle(env.state<api_proxy::ApiProxy>().refresh_handles, token.view());
    if (!taken) return Error{"a refresh token is stored by its handle"};
    token = std::move(*taken);
  }
  VELMO_TRY(secrets::write_account_token(store_of(env), call.account, call.kind, token));
  return Json(nullptr);
}

struct GetToken {
  std::string account;
  secrets::TokenKind kind;
};
Result<GetToken> read_get_token(CommandArgs& args) {
  GetToken call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.kind = VELMO_TRY(args.record("kind", read_token_kind));
  return call;
}
Result<Json> get_token(GetToken& call, CommandEnv& env) {
  return secrets::get_token(store_of(env), call.account, call.kind);
}

struct ClearToken {
  std::string account;
  std::optional<secrets::TokenKind> kind;  // none: sign the account out
};
Result<ClearToken> read_clear_token(CommandArgs& args) {
  ClearToken call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.kind = VELMO_TRY(args.optional_record("kind", read_token_kind));
  return call;
}

// The signed-out account's database: closed, then its files deleted. A failure is only reported:
// the secrets are gone, which is what signing out promises.
void delete_signed_out_cache(cache::Caches& caches, std::string_view account_id) {
  cache::close_account_cache(caches, account_id);
  auto path = cache::account_cache_path(caches, account_id);
  auto deleted = path.ok() ? cache::delete_cache_files(path.value()) : Result<void>(path.release_error());
  if (!deleted.ok()) log_error("could not delete a signed-out account's cache: ", deleted.error().message);
}

// Sign-out order: the secrets and the index entry, then (only when those went) the database.
Result<Json> clear_token(ClearToken& call, CommandEnv& env) {
  VELMO_TRY(secrets::clear_account_token(store_of(env), call.account, call.kind));
  if (!call.kind) {
    if (auto caches = env.states.shared_state<cache::Caches>()) delete_signed_out_cache(*caches, call.account);
  }
  return Json(nullptr);
}

Result<secrets::Fallback> read_fallback(const Json& value) {
  if (auto fallback = secrets::parse_fallback(value)) return *fallback;
  return Error{"unknown variant, expected `passphrase` or `memory`"};
}

struct StorageChoose {
  secrets::Fallback fallback;
  std::optional<SecretString> passphrase;
};
Result<StorageChoose> read_storage_choose(CommandArgs& args) {
  StorageChoose call;
  call.fallback = VELMO_TRY(args.record("fallback", read_fallback));
  call.passphrase = VELMO_TRY(args.optional_secret("passphrase"));
  return call;
}
Result<OrderedJson> secret_storage_choose(StorageChoose& call, CommandEnv& env) {
  return secrets::secret_storage_choose(store_of(env), call.fallback, std::move(call.passphrase));
}

struct StorageUnlock {
  SecretString passphrase;
};
Result<StorageUnlock> read_storage_unlock(CommandArgs& args) {
  StorageUnlock call;
  call.passphrase = VELMO_TRY(args.secret("passphrase"));
  return call;
}
Result<OrderedJson> secret_storage_unlock(StorageUnlock& call, CommandEnv& env) {
  return secrets::secret_storage_unlock(store_of(env), std::move(call.passphrase));
}

app_lock::UserVerifier& verifier_of(CommandEnv& env) {
  return env.state<app_lock::UserVerifier>();
}

Result<OrderedJson> app_lock_status(NoArgs&, CommandEnv& env) {
  return app_lock::app_lock_status(store_of(env), verifier_of(env));
}

struct LockConfigure {
  bool enabled;
  std::uint32_t idle_minutes;
  std::optional<SecretString> passphrase;
};
Result<LockConfigure> read_lock_configure(CommandArgs& args) {
  LockConfigure call;
  call.enabled = VELMO_TRY(args.boolean("enabled"));
  call.idle_minutes = VELMO_TRY(args.u32("idleMinutes"));
  call.passphrase = VELMO_TRY(args.optional_secret("passphrase"));
  return call;
}
Result<OrderedJson> app_lock_configure(LockConfigure& call, CommandEnv& env) {
  VELMO_TRY(app_lock::check_idle_minutes(call.idle_minutes));
  return app_lock::app_lock_configure(store_of(env), verifier_of(env), call.enabled, call.idle_minutes,
                                      std::move(call.passphrase));
}

struct LockUnlock {
  std::optional<SecretString> passphrase;
};
Result<LockUnlock> read_lock_unlock(CommandArgs& args) {
  LockUnlock call;
  call.passphrase = VELMO_TRY(args.optional_secret("passphrase"));
  return call;
}
Result<Json> app_lock_unlock(LockUnlock& call, CommandEnv& env) {
  return app_lock::app_lock_unlock(store_of(env), verifier_of(env), std::move(call.passphrase));
}

}  // namespace

void add_secret_commands(HandlerTable& table) {
  table.add("secret_storage_status", &on_pool<no_args, secret_storage_status>);
  table.add("store_token", &on_pool<read_store_token, store_token>);
  table.add("get_token", &on_pool<read_get_token, get_token>);
  table.add("clear_token", &on_pool<read_clear_token, clear_token>);
  table.add("secret_storage_choose", &on_pool<read_storage_choose, secret_storage_choose>);
  table.add("secret_storage_unlock", &on_pool<read_storage_unlock, secret_storage_unlock>);
  table.add("app_lock_status", &on_pool<no_args, app_lock_status>);
  table.add("app_lock_configure", &on_pool<read_lock_configure, app_lock_configure>);
  table.add("app_lock_unlock", &on_pool<read_lock_unlock, app_lock_unlock>);
}

}  // namespace velmo::shell
