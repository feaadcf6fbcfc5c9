#include "shell/command.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

// The update commands: look for a newer signed version, and install the one found.
namespace velmo::shell {
namespace {

OrderedJson with_status(std::string_view status) {
  OrderedJson answer;
  answer["status"] = status;
  return answer;
}

OrderedJson check_failed(std::string reason) {
  auto answer = with_status("failed");
  answer["reason"] = std::move(reason);
  return answer;
}

// Every failure is an answer, not an error: the page learns why the check did not complete.
Task update_check(NoArgs&, CommandEnv& env) {
  if (!updater::updates_configured(env.context)) co_return with_status("not-configured");
  auto config = updater::updater_config(env.context);
  if (!config.ok()) co_return check_failed(config.error().message);
  auto found = co_await env.state<updater::Updater>().check(config.value(), env.context.version);
  if (!found.ok()) co_return check_failed(found.error().message);
  if (!found.value()) co_return with_status("up-to-date");

  auto answer = with_status("available");
  answer["version"] = found.value()->version;
  answer["notes"] = found.value()->notes ? OrderedJson(*found.value()->notes) : OrderedJson(nullptr);
  auto& pending = env.state<updater::Pending>();
  const std::lock_guard hold(pending.mutex);
  pending.update = std::move(*found.value());
  co_return answer;
}

// Takes the pending update whatever happens next: a failed install needs a new check.
Task update_install(NoArgs&, CommandEnv& env) {
  std::optional<updater::Update> update;
  {
    auto& pending = env.state<updater::Pending>();
    const std::lock_guard hold(pending.mutex);
    update = std::exchange(pending.update, std::nullopt);
  }
  if (!update) co_return Error{"no update to install"};
  auto config = updater::updater_config(env.context);
  if (!config.ok()) co_return config.release_error();

  auto& service = env.state<updater::Updater>();
  if (service.executable().empty()) co_return Error{"could not install the update: the program's file is unknown"};
  auto package = co_await service.download_verified(config.value(), *update);
  if (!package.ok()) co_return package.release_error();
  co_return co_await on_pool(env, "update_install", [&]() -> Result<OrderedJson> {
    VELMO_TRY(updater::replace_executable(service.executable(), package.value()));
    // Answers only when the restart could not happen.
    return service.restarter().restart(service.executable());
  });
}

}  // namespace

void add_update_commands(HandlerTable& table) {
  table.add("update_check", &on_task<no_args, update_check>);
  table.add("update_install", &on_task<no_args, update_install>);
}

}  // namespace velmo::shell
