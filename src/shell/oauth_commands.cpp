/*
 * Decodes the sign-in arguments, awaits the browser sign-in as a task and answers the callback as
 * JSON or the failure as text. Both commands work on the one registered OAuthFlow, which is how
 * oauth_cancel, run on the main thread, reaches a sign-in that is still suspended.
 */
#include "oauth/sign_in.hpp"
#include "shell/command.hpp"

// Sign-in through the user's browser and its cancellation.
namespace velmo::shell {
namespace {

struct OAuthSignIn {
  std::string authorize_url;
};
Result<OAuthSignIn> read_oauth_sign_in(CommandArgs& args) {
  OAuthSignIn call;
  call.authorize_url = VELMO_TRY(args.text("authorizeUrl"));
  return call;
}
Task oauth_sign_in(OAuthSignIn& call, CommandEnv& env) {
  auto outcome =
      co_await oauth::sign_in(env.state<oauth::OAuthFlow>(), env.app, env.runtime.io(), env.runtime.blocking_pool(),
                              env.context.service_origin, std::move(call.authorize_url));
  // Tested first because std::get below throws when the variant holds the other alternative.
  if (auto* failed = std::get_if<oauth::SignInError>(&outcome)) co_return Error{oauth::error_text(*failed)};
  co_return oauth::callback_json(std::get<oauth::OAuthCallback>(outcome));
}

Result<Json> oauth_cancel(NoArgs&, CommandEnv& env) {
  oauth::cancel_sign_in(env.state<oauth::OAuthFlow>());
  return Json(nullptr);
}

}  // namespace

void add_oauth_commands(HandlerTable& table) {
  table.add("oauth_sign_in", &on_task<read_oauth_sign_in, oauth_sign_in>);
  table.add("oauth_cancel", &on_main_thread<no_args, oauth_cancel>);
}

}  // namespace velmo::shell
