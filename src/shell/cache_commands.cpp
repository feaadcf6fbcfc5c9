/*
 * Runs the page's account cache and outbox commands. Each coroutine takes the shared cache
 * registry and the account id from the prologue, reads its remaining arguments in order, and
 * passes them to a cache or outbox routine on the blocking pool, whose result is the answer. The
 * first bad argument ends the command before any pool work starts, and accountId is checked first.
 * The routines keep no state of their own: everything they use sits in the coroutine frame or
 * behind the registry. add_cache_commands ties each name to its coroutine and has to run while the
 * dispatcher's table is being built.
 */
#include "cache/account_cache.hpp"
#include "cache/query_cache.hpp"
#include "cache/sync_state.hpp"
#include "outbox/contacts.hpp"
#include "outbox/intent_problems.hpp"
#include "outbox/intents.hpp"
#include "outbox/sends.hpp"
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
  // The prologue declares `caches` and `account` in this scope and may co_return from here, which
  // a helper function could not do for its caller. The shared pointer in the frame keeps the
  // registry alive until the command has finished.
  VELMO_CACHE_PROLOGUE(args, env);
  // Capturing by reference works because the coroutine stays suspended in this co_await until the
  // pool has the result, so `caches` and `account` outlive the lambda. Starting the work without
  // awaiting it would leave those references dangling.
  co_return co_await on_blocking_pool(env, [&] { return cache::cache_close(*caches, account); });
}

Task cache_cursor_get(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return cache::cache_cursor_get(*caches, account); });
}

// The cursor may be null but not absent: 42 arrives as an optional holding 42, null as an empty
// optional, and a call without the key is answered with an error.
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

// Both limits are required and null is refused for either. Negative numbers pass this layer
// unchanged, so their meaning is up to cache::cache_trim. If both are wrong, the answer names
// olderThan only.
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

// Both keys must be present even when there is nothing to do for one of them: an empty `remove`
// array passes, a missing one is an error. Both lists are read in full before the pool call, so a
// malformed entry in `remove` also keeps `put` from being saved.
Task cache_queries_save(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto put = args.record("put", cache::read_cached_queries);
  if (!put.ok()) co_return put.release_error();
  auto remove = args.text_list("remove");
  if (!remove.ok()) co_return remove.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return cache::cache_queries_save(*caches, account, put.value(), remove.value()); });
}

// The reader belongs to the outbox code and turns the JSON into typed contacts before the hop to
// the pool, so a rejected record never reaches the store.
Task cache_contacts_put(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto contacts = args.record("contacts", outbox::read_cached_contacts);
  if (!contacts.ok()) co_return contacts.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return outbox::cache_contacts_put(*caches, account, contacts.value()); });
}

// `limit` has to fit 32 unsigned bits: 0 passes, -1 and 4294967296 are refused. An empty `typed`
// is still a string and goes through to the search.
Task cache_contacts_search(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto typed = args.text("typed");
  if (!typed.ok()) co_return typed.release_error();
  auto limit = args.u32("limit");
  if (!limit.ok()) co_return limit.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return outbox::cache_contacts_search(*caches, account, typed.value(), limit.value()); });
}

// The address is handed over exactly as the page sent it; no trimming or case folding happens
// here.
Task cache_contacts_delete(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto address = args.text("address");
  if (!address.ok()) co_return address.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return outbox::cache_contacts_delete(*caches, account, address.value()); });
}

// Only the record's reader judges the shape of the send; its error text comes back to the page as
// the reason for `send`.
Task outbox_send_put(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto send = args.record("send", outbox::read_new_send);
  if (!send.ok()) co_return send.release_error();
  co_return co_await on_blocking_pool(env, [&] { return outbox::outbox_send_put(*caches, account, send.value()); });
}

Task outbox_send_list(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return outbox::outbox_send_list(*caches, account); });
}

// The commands that name one queued operation.
template <Result<OrderedJson> (*Routine)(cache::Caches&, std::string_view, std::string_view)>
Task by_op_id(const CommandArgs& args, CommandEnv& env) {
  // The routine is a template argument, so each instantiation is a plain function whose address
  // fits TaskRoutine. It can stand for a routine that takes just the registry and two string
  // views; one with further arguments needs its own coroutine, as outbox_send_update does. The
  // views point into `account` and `op_id`, which live in this frame until the pool call returns.
  VELMO_CACHE_PROLOGUE(args, env);
  auto op_id = args.text("opId");
  if (!op_id.ok()) co_return op_id.release_error();
  co_return co_await on_blocking_pool(env, [&] { return Routine(*caches, account, op_id.value()); });
}

// The operation id is read before the update, so a call with both wrong is told about opId.
Task outbox_send_update(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto op_id = args.text("opId");
  if (!op_id.ok()) co_return op_id.release_error();
  auto update = args.record("update", outbox::read_send_update);
  if (!update.ok()) co_return update.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return outbox::outbox_send_update(*caches, account, op_id.value(), update.value()); });
}

// Works on the whole account and therefore takes no opId, unlike the claim and take commands.
Task outbox_send_recover(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return outbox::outbox_send_recover(*caches, account); });
}

Task outbox_intents_load(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return outbox::outbox_intents_load(*caches, account); });
}

// The whole `intents` value goes through one reader, so one entry the reader refuses fails the
// save before anything is written.
Task outbox_intents_save(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto intents = args.record("intents", outbox::read_intents);
  if (!intents.ok()) co_return intents.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return outbox::outbox_intents_save(*caches, account, intents.value()); });
}

// Both flags are required and must be real JSON booleans; 0, 1 or "true" are type errors.
Task outbox_intent_state(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto op_id = args.text("opId");
  if (!op_id.ok()) co_return op_id.release_error();
  auto cancel = args.boolean("cancel");
  if (!cancel.ok()) co_return cancel.release_error();
  auto attempt = args.boolean("attempt");
  if (!attempt.ok()) co_return attempt.release_error();
  co_return co_await on_blocking_pool(env, [&] {
    // The two flags are both bool, so swapping them would still compile; keep the order cancel,
    // then attempt.
    return outbox::outbox_intent_state(*caches, account, op_id.value(), cancel.value(), attempt.value());
  });
}

// The problem is read as one record under `problem`; listing needs the account alone, and deleting
// goes through by_op_id.
Task outbox_problem_put(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  auto problem = args.record("problem", outbox::read_intent_problem);
  if (!problem.ok()) co_return problem.release_error();
  co_return co_await on_blocking_pool(
      env, [&] { return outbox::outbox_problem_put(*caches, account, problem.value()); });
}

Task outbox_problem_list(const CommandArgs& args, CommandEnv& env) {
  VELMO_CACHE_PROLOGUE(args, env);
  co_return co_await on_blocking_pool(env, [&] { return outbox::outbox_problem_list(*caches, account); });
}

}  // namespace

// Each name must be in kCommands and marked Runs::Task, or the check in HandlerTable::add fails.
// Nothing checks that a name is paired with the right routine, because all of them have the same
// type, so a mixed-up pair would run the wrong command. A new command needs a row in kCommands as
// well as a line here.
void add_cache_commands(HandlerTable& table) {
  table.add("cache_contacts_put", &cache_contacts_put);
  table.add("cache_contacts_search", &cache_contacts_search);
  table.add("cache_contacts_delete", &cache_contacts_delete);
  table.add("outbox_send_put", &outbox_send_put);
  table.add("outbox_send_list", &outbox_send_list);
  table.add("outbox_send_claim", &by_op_id<&outbox::outbox_send_claim>);
  table.add("outbox_send_update", &outbox_send_update);
  table.add("outbox_send_take", &by_op_id<&outbox::outbox_send_take>);
  table.add("outbox_send_recover", &outbox_send_recover);
  table.add("outbox_intents_load", &outbox_intents_load);
  table.add("outbox_intents_save", &outbox_intents_save);
  table.add("outbox_intent_state", &outbox_intent_state);
  table.add("outbox_problem_put", &outbox_problem_put);
  table.add("outbox_problem_list", &outbox_problem_list);
  table.add("outbox_problem_delete", &by_op_id<&outbox::outbox_problem_delete>);
  table.add("cache_close", &cache_close);
  table.add("cache_cursor_get", &cache_cursor_get);
  table.add("cache_cursor_set", &cache_cursor_set);
  table.add("cache_usage", &cache_usage);
  table.add("cache_trim", &cache_trim);
  table.add("cache_queries_load", &cache_queries_load);
  table.add("cache_queries_save", &cache_queries_save);
}

}  // namespace velmo::shell
