#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api_proxy/refresh_handles.hpp"
#include "base/cancel.hpp"
#include "net/client.hpp"

namespace velmo::api_proxy {

// The largest decoded request body and the largest answer body; exactly this many are allowed.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// One call the interface makes to the service. An empty id cannot be cancelled.
struct ApiRequest {
  std::string id;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // standard base64
};

struct ApiResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // standard base64
};

struct ProxyError {
  enum class Kind { Refused, Network, TooLarge, Aborted };
  Kind kind;
  std::string text;  // for Refused and Network: "not a URL", "timed out", ...; else empty
};

using ProxyOutcome = std::variant<ApiResponse, ProxyError>;

// Refused("method"), Network("timed out"), TooLarge, Aborted.
std::string debug_form(const ProxyError& error);
// The command's error text: "refused: method", "network: timed out", "too-large", "aborted".
std::string error_text(const ProxyError& error);

// The API proxy's shared state: the client the calls go out on, the requests in flight by id with
// the signal that aborts each, and the refresh-token handles. Lives from set-up to exit.
struct ApiProxy {
  // `client` is null only where no call is sent (tests of the handle exchange).
  explicit ApiProxy(std::shared_ptr<net::Client> client = nullptr, std::string service_origin = {},
                    RefreshHandles::Clock clock = &std::chrono::steady_clock::now)
      : client(std::move(client)), service_origin(std::move(service_origin)), refresh_handles(std::move(clock)) {}

  const std::shared_ptr<net::Client> client;
  const std::string service_origin;  // the base URL that decides which URLs are the service's
  std::mutex mutex;                  // guards in_flight; never held across a wait
  std::map<std::string, std::shared_ptr<CancelSignal>, std::less<>> in_flight;
  RefreshHandles refresh_handles;
};

// The settings of the API client: https alone, 15 s to connect, 60 s in all, the product's user
// agent, the environment's proxies, the body limit.
net::ClientOptions api_client_options(std::string_view version);

// Checks `request`, sends it and reads the answer within the limits, then swaps refresh tokens in
// a 2xx JSON answer for handles. A non-empty id registers the call first, so that
// `api_fetch_cancel` or a later call with the same id aborts it. Resumes on the caller's executor.
boost::asio::awaitable<ProxyOutcome> proxy_fetch(ApiProxy& proxy, ApiRequest request);

// Aborts the call registered under `id`; nothing for an unknown or empty id.
void api_fetch_cancel(ApiProxy& proxy, std::string_view id);

}  // namespace velmo::api_proxy
