#pragma once

#include <variant>

#include "api_proxy/api_proxy.hpp"
#include "net/client.hpp"

namespace velmo::api_proxy {

// The request to send, built from the page's only as each check passes: a URL on the service's
// API, a listed method (upper-cased), the allowed headers (lower-cased; others are dropped), and a
// base64 body within the size limit, decoded. Otherwise why nothing is sent.
std::variant<net::Request, ProxyError> checked_request(const ApiProxy& proxy, ApiRequest& request);

}  // namespace velmo::api_proxy
