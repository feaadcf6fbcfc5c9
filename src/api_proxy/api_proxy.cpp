/*
 * Carries one call from the page to the service and puts its outcome into words. proxy_fetch
 * registers the call, has checked_request build the outgoing request, awaits the client, then
 * filters the headers, swaps refresh tokens and encodes the body. A refused check or a failed
 * fetch ends the coroutine early with a ProxyError, which debug_form and error_text render.
 */
#include "api_proxy/api_proxy.hpp"

#include <utility>

#include "api_proxy/answer.hpp"
#include "api_proxy/registration.hpp"
#include "api_proxy/request_check.hpp"
#include "api_proxy/token_swap.hpp"
#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "base/verify.hpp"

namespace velmo::api_proxy {
namespace {

ProxyError from_failure(net::Failure failure) {
  switch (failure) {
    case net::Failure::TimedOut:
      return ProxyError{ProxyError::Kind::Network, "timed out"};
    case net::Failure::CouldNotConnect:
      return ProxyError{ProxyError::Kind::Network, "could not connect"};
    case net::Failure::RequestFailed:
      return ProxyError{ProxyError::Kind::Network, "request failed"};
    case net::Failure::TooLarge:
      return ProxyError{ProxyError::Kind::TooLarge, ""};
    case net::Failure::Cancelled:
      return ProxyError{ProxyError::Kind::Aborted, ""};
  }
  return ProxyError{ProxyError::Kind::Network, "request failed"};
}

}  // namespace

std::string debug_form(const ProxyError& error) {
  switch (error.kind) {
    case ProxyError::Kind::Refused:
      return "Refused(\"" + error.text + "\")";
    case ProxyError::Kind::Network:
      return "Network(\"" + error.text + "\")";
    case ProxyError::Kind::TooLarge:
      return "TooLarge";
    case ProxyError::Kind::Aborted:
      return "Aborted";
  }
  return "Aborted";
}

std::string error_text(const ProxyError& error) {
  switch (error.kind) {
    case ProxyError::Kind::Refused:
      return "refused: " + error.text;
    case ProxyError::Kind::Network:
      return "network: " + error.text;
    case ProxyError::Kind::TooLarge:
      return "too-large";
    case ProxyError::Kind::Aborted:
      return "aborted";
  }
  return "aborted";
}

net::ClientOptions api_client_options(std::string_view version) {
  net::ClientOptions options;
  options.user_agent = "VelmoMailDesktop/" + std::string(version) + " (linux)";
  options.protocols = "https";
  options.proxy = net::ProxyPolicy::FromEnvironment;
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = std::chrono::seconds(60);
  options.max_response_bytes = kMaxBodyBytes;
  return options;
}

boost::asio::awaitable<ProxyOutcome> proxy_fetch(ApiProxy& proxy, ApiRequest request) {
  // Declared first so that its destructor removes the in-flight entry on whichever co_return ends
  // the call. Only the id is moved out; the check below still needs the other fields.
  const Registration registration(proxy, std::move(request.id));
  // Uses up the request: accepted header values are moved out and the encoded body is wiped, so it
  // must not be read afterwards.
  auto checked = checked_request(proxy, request);
  if (auto* refusal = std::get_if<ProxyError>(&checked)) co_return std::move(*refusal);
  // Comes after the check, so a refused request is answered even without a client.
  VELMO_VERIFY(proxy.client != nullptr);

  auto result = co_await proxy.client->fetch(std::move(std::get<net::Request>(checked)), registration.signal());
  if (!result.ok()) co_return from_failure(result.error().failure);

  net::Response& answer = result.value();
  ApiResponse response = response_of(answer);
  // The swap has to see the raw JSON, so it runs before the encoding. It may replace answer.body
  // and remove content-length from the response.
  if (response.status >= 200 && response.status <= 299)
    swap_refresh_tokens(proxy.refresh_handles, response, answer.body);
  // Padded base64 grows by a third: 67,108,864 bytes become 89,478,488 characters.
  response.body = base64_encode_fast(answer.body);
  wipe(answer.body);  // what it held is in the encoded body now
  co_return response;
}

}  // namespace velmo::api_proxy
