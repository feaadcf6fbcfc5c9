#pragma once

#include <string>

#include "api_proxy/api_proxy.hpp"
#include "api_proxy/refresh_handles.hpp"

namespace velmo::api_proxy {

// The swap of a 2xx answer: replaces the top-level refresh tokens of a JSON object `body` by
// handles, rewriting it (and dropping the length header from `response`) only when a member was
// replaced or a token member named twice was dropped. A body without such a member costs one
// scan, not a parse; values of any depth are kept.
void swap_refresh_tokens(RefreshHandles& handles, ApiResponse& response, std::string& body);

}  // namespace velmo::api_proxy
