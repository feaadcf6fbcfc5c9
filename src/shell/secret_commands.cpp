/*
 * Answers the commands that touch stored secrets and the account cache. Each handler fetches its
 * shared state, reads its arguments, and hands the slow work to on_blocking_pool, so a bad
 * argument is answered before any store is used. The jobs capture locals by reference; this holds
 * because the handler's coroutine frame stays alive while it awaits the job. StoreKeys is the
 * adapter through which cache_open reaches the database keys in the secret store.
 */
#include "api_proxy/api_proxy.hpp"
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

// The database keys of the mail store live in the secret store.
class StoreKeys final : public cache::CacheKeySource {
 public:
  // Keeps a reference, so the store must outlive this object.
  explicit StoreKeys(secrets::SecretStore& store) : m_store(store) {}
  Result<void> ready() override {
    auto handle = secrets::secret_storage_handle(m_store);
    if (!handle.ok()) return handle.release_error();
    // Kept for later reads, so the handle is fetched once as long as ready() is not called again.
    m_backend = handle.release_value();
    return {};
  }
  Result<std::optional<SecretString>> read(std::string_view account_id) override {
    // Makes a prior ready() optional: the first read fetches the handle itself and returns its
    // error if that fails.
    if (!m_backend) VELMO_TRY(ready());
    return m_backend->get(secrets::cache_key_key(account_id));
  }
  Result<void> store(std::string_view account_id, const SecretString& key) override {
    // Goes through the store and not m_backend, so it works without ready().
    return secrets::store_account_secret(m_store, account_id, secrets::cache_key_key(account_id), key.view());
  }

 private:
  secrets::SecretStore& m_store;
  // Null until ready() has succeeded.
  std::shared_ptr<secrets::SecretBackend> m_backend;
};

Task secret_storage_status(const CommandArgs&, CommandEnv& env) {
  // The shared pointer lives in the coroutine frame and keeps the store alive until the pool job
  // is done.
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
  SecretString token(value.value());
  // Must follow the construction of `token`, which needs the bytes. sodium_memzero is used because
  // a plain memset on a buffer that is not read again may be optimised away.
  sodium_memzero(value.value().data(), value.value().size());
  co_return co_await on_blocking_pool(env, [&] {
    // Moves the token out of the frame, so this job can run only once.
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
  // The kind may be left out here, unlike in store_token and get_token; its absence is passed on
  // to secrets::clear_token.
  auto kind_arg = args.optional_record("kind", read_token_kind);
  if (!kind_arg.ok()) co_return kind_arg.release_error();
  const auto kind = kind_arg.value();
  // Held in the frame so that the raw pointer given to the job stays valid while it runs.
  auto caches = env.states.shared_state<cache::Caches>();
  co_return co_await on_blocking_pool(
      env, [&] { return secrets::clear_token(caches.get(), *store, account.value(), kind); });
}

Task cache_open(const CommandArgs& args, CommandEnv& env) {
  auto caches = env.shared_state<cache::Caches>();
  auto store = env.shared_state<secrets::SecretStore>();
  auto account = args.text("accountId");
  if (!account.ok()) co_return account.release_error();
  co_return co_await on_blocking_pool(env, [&] {
    // Built inside the job so that its key lookups, which may block, also run on the pool. It ends
    // with the job, after cache_open has returned.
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
}

}  // namespace velmo::shell
