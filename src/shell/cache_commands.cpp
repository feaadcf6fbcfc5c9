#include "cache/account_cache.hpp"
#include "cache/query_cache.hpp"
#include "cache/sync_state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/task_support.hpp"

namespace velmo::shell {
namespace {

using Task = boost::asio::awaitable<Result<OrderedJson>>;

// Every command here starts with the registry and the account id; the routine runs on the pool.
#define VELMO_CACHE_PROLOGUE(args, env)                                     \
  auto caches = (env).shared_state<cache::Caches>();                        \
  auto account_arg = (args).text("accountId");                              \
  if (!account_arg.ok()) co_return account_arg.release_error();             \
  const std::string account = account_arg.release_value()

Task cache_close(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return cache::cache_close(*caches, account); });
}

Task cache_cursor_get(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return cache::cache_cursor_get(*caches, account); });
}

Task cache_cursor_set(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto cursor = args.integer_or_null("cursor");
  if (!cursor.ok()) co_return cursor.release_error();
  co_return co_await on_blocking_pool(env, [&] { return cache::cache_cursor_set(*caches, account, cursor.value()); });
}

Task cache_usage(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return cache::cache_usage(*caches, account); });
}

Task cache_trim(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto older_than = args.i64("olderThan");
  if (!older_than.ok()) co_return older_than.release_error();
  auto cap = args.i64("capBytes");
  if (!cap.ok()) co_return cap.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return cache::cache_trim(*caches, account, older_than.value(), cap.value()); });
}

Task cache_queries_load(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return cache::cache_queries_load(*caches, account); });
}

Task cache_queries_save(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto put = args.record("put", cache::read_cached_queries);
  if (!put.ok()) co_return put.release_error();
  auto remove = args.text_list("remove");
  if (!remove.ok()) co_return remove.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return cache::cache_queries_save(*caches, account, put.value(), remove.value()); });
}

}  // namespace

void add_cache_commands(HandlerTable& table) {
  table.add("cache_close", &cache_close);
  table.add("cache_cursor_get", &cache_cursor_get);
  table.add("cache_cursor_set", &cache_cursor_set);
  table.add("cache_usage", &cache_usage);
  table.add("cache_trim", &cache_trim);
  table.add("cache_queries_load", &cache_queries_load);
  table.add("cache_queries_save", &cache_queries_save);
}

}  // namespace velmo::shell
