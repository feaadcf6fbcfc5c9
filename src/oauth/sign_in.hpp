#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "desktop_core/app_handle.hpp"
#include "oauth/oauth_flow.hpp"

namespace velmo::oauth {

// What the browser brought back to the loopback listener.
struct OAuthCallback {
  std::optional<SecretString> code;
  std::string state;  // always the authorization URL's state
  std::optional<std::string> error;
  std::string redirect_uri;  // the one added to the authorization URL
};

struct SignInError {
  enum class Kind { Refused, Failed, TimedOut, Cancelled };
  Kind kind;
  std::string text;  // the cause of Refused and Failed
};

using SignInOutcome = std::variant<OAuthCallback, SignInError>;

// "refused: …", "failed: …", "timed-out" or "cancelled".
std::string error_text(const SignInError& error);

// {"code", "state", "error", "redirectUri"} in that order; an absent code or error is null.
OrderedJson callback_json(const OAuthCallback& callback);

// Signs an account in through the user's browser: checks `authorize_url` (the page's PKCE
// authorization request on `service_origin`), listens on 127.0.0.1 with a port of the system's
// choosing, opens the URL with the listener's redirect URI added through `app`'s opener (called
// on `blocking`), and waits on `io` for the callback carrying the URL's state, for the flow's
// time to pass, or for the sign-in to be cancelled. A URL that parses first cancels the sign-in
// waiting before it. The listener and every connection to it are closed when this answers.
//
// `flow` and `app` must outlive the call; `io` and `blocking` run it.
boost::asio::awaitable<SignInOutcome> sign_in(OAuthFlow& flow, framework::AppHandle& app, boost::asio::io_context& io,
                                              boost::asio::thread_pool& blocking, std::string service_origin,
                                              std::string authorize_url);

// Cancels the sign-in that is waiting, if any.
void cancel_sign_in(OAuthFlow& flow);

}  // namespace velmo::oauth
