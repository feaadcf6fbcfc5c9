#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <string_view>

#include "base/json_text.hpp"
#include "base/result.hpp"
#include "config/context.hpp"
#include "desktop_core/app_handle.hpp"
#include "framework/state_registry.hpp"
#include "platform/folders.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/command_table.hpp"
#include "shell/invocation.hpp"

namespace velmo::shell {

// What command routines may reach besides their arguments. Lives as long as the application.
struct CommandEnv {
  framework::StateRegistry& states;
  framework::AppHandle& app;
  runtime::Runtime& runtime;
  const config::Context& context;
  platform::Folders folders;

  // A registered state object. Every one is registered before the first command can arrive, so a
  // missing one is a bug.
  template <class T>
  T& state() const {
    T* object = states.state<T>();
    VELMO_VERIFY(object != nullptr);
    return *object;
  }
  template <class T>
  std::shared_ptr<T> shared_state() const {
    auto object = states.shared_state<T>();
    VELMO_VERIFY(object != nullptr);
    return object;
  }
};

// What the table holds per command. Commands are not written against these directly: see
// shell/command.hpp, whose helpers make them from a decoder and a routine.
// Each answers the call's result as its text.
using AnswerTask = boost::asio::awaitable<Result<JsonText>>;
using ImmediateRoutine = Result<JsonText> (*)(CommandArgs& args, CommandEnv& env);
using TaskRoutine = AnswerTask (*)(CommandArgs& args, CommandEnv& env);

struct Handler {
  ImmediateRoutine immediate = nullptr;
  TaskRoutine task = nullptr;
};

// The routine of each command, by its index in kCommands; a command whose routine is not part of
// this build has none, and is then not dispatched.
class HandlerTable {
 public:
  void add(std::string_view name, ImmediateRoutine routine);
  void add(std::string_view name, TaskRoutine routine);
  const Handler& at(std::size_t index) const { return m_handlers[index]; }

 private:
  std::array<Handler, kCommands.size()> m_handlers{};
};

// The dispatcher: runs the call when `invocation.name` is a command of this build and answers it
// once, now (immediate commands, on the calling thread) or from a task on the runtime. False for
// any other name: the invocation is dropped unanswered and the caller answers "Command … not found".
bool invoke_handler(Invocation invocation, CommandEnv& env);

// The answer to a routine that threw, which is a bug: logs the command's name (never its
// arguments) and answers the fixed text "internal error", so nothing inside what() reaches the page.
Error failed_internally(std::string_view command);

// Each area's routines, registered into the one table.
void add_shell_commands(HandlerTable& table);
void add_cache_commands(HandlerTable& table);
void add_outbox_commands(HandlerTable& table);
void add_mail_frame_commands(HandlerTable& table);
void add_secret_commands(HandlerTable& table);
void add_notify_commands(HandlerTable& table);
void add_attachment_commands(HandlerTable& table);
void add_api_commands(HandlerTable& table);
void add_update_commands(HandlerTable& table);
void add_oauth_commands(HandlerTable& table);
void add_realtime_commands(HandlerTable& table);

}  // namespace velmo::shell
