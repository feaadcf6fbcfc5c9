#pragma once

// How a command is written: a plain struct of its arguments, a decoder that fills it, and a
// routine that does the work. One of the three helpers below (on_main_thread, on_pool, on_task)
// joins them and says where the routine runs; the result is what HandlerTable::add takes.
//
//   struct CacheTrim {
//     std::string account;
//     std::int64_t older_than;
//     std::int64_t cap_bytes;
//   };
//
//   // Decodes in the order of the arguments; the first failure is the answer.
//   Result<CacheTrim> read_cache_trim(CommandArgs& args) {
//     CacheTrim call;
//     call.account = VELMO_TRY(args.text("accountId"));
//     call.older_than = VELMO_TRY(args.i64("olderThan"));
//     call.cap_bytes = VELMO_TRY(args.i64("capBytes"));
//     return call;
//   }
//
//   // Blocks: runs on the pool.
//   Result<Json> cache_trim(CacheTrim& call, CommandEnv& env) {
//     return cache::cache_trim(env.state<cache::Caches>(), call.account, call.older_than, call.cap_bytes);
//   }
//
//   table.add("cache_trim", &on_pool<read_cache_trim, cache_trim>);
//
// One statement per member, not one braced list of VELMO_TRYs: GCC does not destroy the members a
// braced list has already built when a statement expression returns out of it, so a failing later
// argument would leak the earlier ones (and leave a decoded secret unwiped). A routine answers Result<Json> (members
// sorted by name), Result<OrderedJson> (a record whose members keep the order they were added in)
// or Result<JsonText> (an answer written as text, which goes out as it is). The helpers write the
// answer's text where the routine ran.

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "base/json_text.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatcher.hpp"

namespace velmo::shell {

// What a routine run by on_task is.
using Task = boost::asio::awaitable<Result<OrderedJson>>;

// The arguments of a command that takes none.
struct NoArgs {};
inline Result<NoArgs> no_args(CommandArgs&) {
  return NoArgs{};
}

namespace detail {

template <class R>
Result<JsonText> answer_text(Result<R> result) {
  if constexpr (std::is_same_v<R, JsonText>) {
    return result;
  } else {
    if (!result.ok()) return result.release_error();
    return JsonText::of(result.value());
  }
}

inline Result<JsonText> internal_error(std::string_view command) {
  return failed_internally(command);
}

}  // namespace detail

// An immediate command: decodes and runs the routine now, on the calling thread, which is the main
// thread (the bridge calls the dispatcher there). For short work only: a lock, a small file, one
// call to the desktop.
template <auto Decode, auto Run>
Result<JsonText> on_main_thread(CommandArgs& args, CommandEnv& env) {
  auto call = VELMO_TRY(Decode(args));
  return detail::answer_text(Run(call, env));
}

// The blocking part of a task command (`command` names it): runs `work`, which answers a Result,
// on the blocking pool and answers from the task. A throw from `work` is a bug, answered as
// "internal error".
template <class F>
Task on_pool(CommandEnv& env, std::string_view command, F work) {
  co_return co_await runtime::on_pool(
      env.runtime.blocking_pool(), [&]() -> Result<OrderedJson> { return work(); },
      [command]() -> Result<OrderedJson> { return failed_internally(command); });
}

// A task command with blocking work (database, files, the secret store): decodes on the task, runs
// the routine on the blocking pool as above and answers from the task. The decoded struct lives on
// the task's frame until the routine has returned.
//
// Nothing here posts to GLib: a command for a window or the tray is an immediate one
// (on_main_thread), which runs on the main thread already.
//
// A routine that throws is a bug; `OnThrow` (given the command's name) answers for it: "internal
// error" unless the command names its own answer, as one that never fails does.
template <auto Decode, auto Run, auto OnThrow = &detail::internal_error>
AnswerTask on_pool(CommandArgs& args, CommandEnv& env) {
  auto decoded = Decode(args);
  if (!decoded.ok()) co_return decoded.release_error();
  auto call = decoded.release_value();
  const std::string_view name = args.command();
  co_return co_await runtime::on_pool(
      env.runtime.blocking_pool(), [&]() -> Result<JsonText> { return detail::answer_text(Run(call, env)); },
      [name] { return detail::answer_text(OnThrow(name)); });
}

// A task command that awaits its work (the network): decodes on the task and awaits the routine,
// a coroutine answering Task, on the runtime's workers. The decoded struct lives on the task's
// frame until the routine has finished.
template <auto Decode, auto Run>
AnswerTask on_task(CommandArgs& args, CommandEnv& env) {
  auto decoded = Decode(args);
  if (!decoded.ok()) co_return decoded.release_error();
  auto call = decoded.release_value();
  co_return detail::answer_text(co_await Run(call, env));
}

}  // namespace velmo::shell
