#include "api_proxy/api_proxy.hpp"
#include "app_lock/app_lock.hpp"
#include "app_lock/user_verifier.hpp"
#include "secrets/storage_choice.hpp"
#include "cache/account_cache.hpp"
#include "cache/cache_key_source.hpp"
#include "secrets/account_index.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/token_commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/task_support.hpp"

namespace velmo::shell {
namespace {

using Task = boost::asio::awaitable<Result<OrderedJson>>;

Result<secrets::TokenKind> read_token_kind(const Json& value) {
  if (auto kind = secrets::parse_token_kind(value)) return *kind;
  return Error{"unknown variant, expected `refresh` or `session`"};
}

// Moves a decoded text argument into a wiping secret and clears the decoded copy.
SecretString take_secret(std::string& text) {
  SecretString secret(text);
  sodium_memzero(text.data(), text.size());
  return secret;
}

std::optional<SecretString> take_secret(std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return take_secret(*text);
}

// The database keys of the mail store live in the secret store.
class StoreKeys final : public cache::CacheKeySource {
 public:
  explicit StoreKeys(secrets::SecretStore& store) : m_store(store) {}
  Result<void> ready() override {
    auto handle = secrets::secret_storage_handle(m_store);
    if (!handle.ok()) return handle.release_error();
    m_backend = handle.release_value();
    return {};
  }
  Result<std::optional<SecretString>> read(std::string_view account_id) override {
    if (!m_backend) VELMO_TRY(ready());
    return m_backend->get(secrets::cache_key_key(account_id));
  }
  Result<void> store(std::string_view account_id, const SecretString& key) override {
    return secrets::store_account_secret(m_store, account_id, secrets::cache_key_key(account_id), key.view());
  }

 private:
  secrets::SecretStore& m_store;
  std::shared_ptr<secrets::SecretBackend> m_backend;
};

Task secret_storage_status(const CommandArgs&, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  co_return co_await on_blocking_pool(env, [&] { return secrets::secret_storage_status(*store); });
}

Task store_token(const CommandArgs& args, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto proxy = env.shared_state<api_proxy::ApiProxy>();
  auto account = args.text("accountId");
  if (!account.ok()) co_return account.release_error();
  auto kind = args.record("kind", read_token_kind);
  if (!kind.ok()) co_return kind.release_error();
  auto value = args.text("value");
  if (!value.ok()) co_return value.release_error();
  SecretString token = take_secret(value.value());
  co_return co_await on_blocking_pool(env, [&] {
    return secrets::store_token(*store, proxy->refresh_handles, account.value(), kind.value(), std::move(token));
  });
}

Task get_token(const CommandArgs& args, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto account = args.text("accountId");
  if (!account.ok()) co_return account.release_error();
  auto kind = args.record("kind", read_token_kind);
  if (!kind.ok()) co_return kind.release_error();
  co_return co_await on_blocking_pool(env, [&] { return secrets::get_token(*store, account.value(), kind.value()); });
}

Task clear_token(const CommandArgs& args, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto account = args.text("accountId");
  if (!account.ok()) co_return account.release_error();
  auto kind_arg = args.optional_record("kind", read_token_kind);
  if (!kind_arg.ok()) co_return kind_arg.release_error();
  const auto kind = kind_arg.value();
  auto caches = env.states.shared_state<cache::Caches>();
  co_return co_await on_blocking_pool(
      env, [&] { return secrets::clear_token(caches.get(), *store, account.value(), kind); });
}

Result<secrets::Fallback> read_fallback(const Json& value) {
  if (auto fallback = secrets::parse_fallback(value)) return *fallback;
  return Error{"unknown variant, expected `passphrase` or `memory`"};
}

Task secret_storage_choose(const CommandArgs& args, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto fallback = args.record("fallback", read_fallback);
  if (!fallback.ok()) co_return fallback.release_error();
  auto passphrase_arg = args.optional_text("passphrase");
  if (!passphrase_arg.ok()) co_return passphrase_arg.release_error();
  auto passphrase = take_secret(passphrase_arg.value());
  co_return co_await on_blocking_pool(
      env, [&] { return secrets::secret_storage_choose(*store, fallback.value(), std::move(passphrase)); });
}

Task secret_storage_unlock(const CommandArgs& args, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto passphrase_arg = args.text("passphrase");
  if (!passphrase_arg.ok()) co_return passphrase_arg.release_error();
  auto passphrase = take_secret(passphrase_arg.value());
  co_return co_await on_blocking_pool(
      env, [&] { return secrets::secret_storage_unlock(*store, std::move(passphrase)); });
}

Task app_lock_status(const CommandArgs&, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto verifier = env.shared_state<app_lock::UserVerifier>();
  co_return co_await on_blocking_pool(env, [&] { return app_lock::app_lock_status(*store, *verifier); });
}

Task app_lock_configure(const CommandArgs& args, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto verifier = env.shared_state<app_lock::UserVerifier>();
  auto enabled = args.boolean("enabled");
  if (!enabled.ok()) co_return enabled.release_error();
  auto idle = args.u32("idleMinutes");
  if (!idle.ok()) co_return idle.release_error();
  auto passphrase_arg = args.optional_text("passphrase");
  if (!passphrase_arg.ok()) co_return passphrase_arg.release_error();
  auto passphrase = take_secret(passphrase_arg.value());
  if (auto checked = app_lock::check_idle_minutes(idle.value()); !checked.ok()) co_return checked.release_error();
  co_return co_await on_blocking_pool(env, [&] {
    return app_lock::app_lock_configure(*store, *verifier, enabled.value(), idle.value(), std::move(passphrase));
  });
}

Task app_lock_unlock(const CommandArgs& args, CommandEnv& env) {
  auto store = env.shared_state<secrets::SecretStore>();
  auto verifier = env.shared_state<app_lock::UserVerifier>();
  auto passphrase_arg = args.optional_text("passphrase");
  if (!passphrase_arg.ok()) co_return passphrase_arg.release_error();
  auto passphrase = take_secret(passphrase_arg.value());
  co_return co_await on_blocking_pool(
      env, [&] { return app_lock::app_lock_unlock(*store, *verifier, std::move(passphrase)); });
}

Task cache_open(const CommandArgs& args, CommandEnv& env) {
  auto caches = env.shared_state<cache::Caches>();
  auto store = env.shared_state<secrets::SecretStore>();
  auto account = args.text("accountId");
  if (!account.ok()) co_return account.release_error();
  co_return co_await on_blocking_pool(env, [&] {
    StoreKeys keys(*store);
    return cache::cache_open(*caches, keys, account.value());
  });
}

}  // namespace

void add_secret_commands(HandlerTable& table) {
  table.add("secret_storage_status", &secret_storage_status);
  table.add("store_token", &store_token);
  table.add("get_token", &get_token);
  table.add("clear_token", &clear_token);
  table.add("cache_open", &cache_open);
  table.add("secret_storage_choose", &secret_storage_choose);
  table.add("secret_storage_unlock", &secret_storage_unlock);
  table.add("app_lock_status", &app_lock_status);
  table.add("app_lock_configure", &app_lock_configure);
  table.add("app_lock_unlock", &app_lock_unlock);
}

}  // namespace velmo::shell
