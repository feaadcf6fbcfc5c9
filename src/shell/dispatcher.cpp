/*
 * Finds the routine registered for a call's name, runs it and passes its result to the call's
 * responder. invoke_handler runs an immediate routine itself and answers before returning; a task
 * routine is started through run_task, which answers when the routine finishes. In both cases an
 * exception becomes the fixed error of failed_internally, so a throwing routine is still answered.
 */
#include "shell/dispatcher.hpp"
#include "base/log.hpp"

namespace velmo::shell {
namespace {

const HandlerTable& handlers() {
  // Built on the first call, once even if threads race for it, and only read afterwards.
  static const HandlerTable table = [] {
    HandlerTable t;
    add_shell_commands(t);
    add_cache_commands(t);
    add_outbox_commands(t);
    add_mail_frame_commands(t);
    add_secret_commands(t);
    add_notify_commands(t);
    add_attachment_commands(t);
    add_api_commands(t);
    add_update_commands(t);
    add_oauth_commands(t);
    add_realtime_commands(t);
    return t;
  }();
  return table;
}

void answer(Responder& responder, Result<JsonText> result) {
  if (result.ok())
    responder.resolve(std::move(result.value()).release());
  else
    responder.reject(Json(result.error().message));
}

// Takes the invocation by value so that the coroutine's frame owns the name and payload that args
// borrows. A reference would dangle once invoke_handler returned while the routine was suspended.
boost::asio::awaitable<void> run_task(Invocation invocation, CommandEnv& env, TaskRoutine routine) {
  CommandArgs args(invocation.name, invocation.payload);
  Result<JsonText> result = Error{""};
  try {
    result = co_await routine(args, env);
  } catch (...) {
    result = failed_internally(invocation.name);
  }
  answer(*invocation.responder, std::move(result));
}

}  // namespace

// The dispatcher catches what a routine throws on the calling thread or on a task. Work handed to
// the blocking pool must not unwind through it; runtime::on_pool catches it where it runs.
Error failed_internally(std::string_view command) {
  log_error("command ", command, " failed internally");
  return Error{"internal error"};
}

void HandlerTable::add(std::string_view name, ImmediateRoutine routine) {
  const auto index = match_command(name);
  // Checks the name and the kind together: a command declared Runs::Task cannot be given an
  // immediate routine.
  VELMO_VERIFY(index && kCommands[*index].runs == Runs::Immediate);
  m_handlers[*index].immediate = routine;
}

void HandlerTable::add(std::string_view name, TaskRoutine routine) {
  const auto index = match_command(name);
  VELMO_VERIFY(index && kCommands[*index].runs == Runs::Task);
  m_handlers[*index].task = routine;
}

bool invoke_handler(Invocation invocation, CommandEnv& env) {
  const auto index = match_command(invocation.name);
  if (!index) return false;
  const Handler& handler = handlers().at(*index);
  if (handler.immediate != nullptr) {
    CommandArgs args(invocation.name, invocation.payload);
    Result<JsonText> result = Error{""};
    try {
      result = handler.immediate(args, env);
    } catch (...) {
      result = failed_internally(invocation.name);
    }
    answer(*invocation.responder, std::move(result));
    return true;
  }
  if (handler.task != nullptr) {
    env.runtime.spawn(run_task(std::move(invocation), env, handler.task));
    return true;
  }
  return false;
}

}  // namespace velmo::shell
