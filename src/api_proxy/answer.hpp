#pragma once

#include <string_view>

#include "api_proxy/api_proxy.hpp"
#include "net/client.hpp"

namespace velmo::api_proxy {

// The answer's status and the headers the page may read: names that are HTTP tokens, lower-cased;
// values of visible ASCII and tabs; never "set-cookie". The body is the caller's to encode.
ApiResponse response_of(const net::Response& answer);

// False only for "content-length" in any case: the one header a rewritten body invalidates.
bool keeps_response_header(std::string_view name);

}  // namespace velmo::api_proxy
