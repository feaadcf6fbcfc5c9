#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/context.hpp"
#include "framework/content_policy.hpp"
#include "framework/scheme.hpp"

namespace velmo::framework {

// What the application scheme answers for the table key `key` ("/index.html"): the file with
// its MIME type and the page policy, or 404 for a key the table lacks. Pages (text/html) get
// `injection` with fresh nonces, which the policy then allows.
SchemeResponse serve_asset(const config::AssetTable& table, std::string_view key,
                           const std::map<std::string, std::string>& csp, std::string_view isolation_scheme,
                           const PageInjection& injection);

// What the isolation frame's scheme answers: the frame's files under a policy of their own that
// allows only the table's scripts and the nonce put in place of "__VELMO_SCRIPT_NONCE__", and
// requests only to the call path at `frame_origin` ("isolation-…://localhost"). Each page
// served gets the next frame epoch in place of "__VELMO_FRAME_EPOCH__", and nothing served is kept
// in a cache, so no two frames ever share an epoch. Any thread.
SchemeResponse serve_isolation_asset(const config::AssetTable& table, std::string_view key,
                                     std::string_view frame_origin);

// The newest frame epoch handed out by serve_isolation_asset in this process; 0 before the first.
// Epochs count up from 1 and are never handed out twice. Any thread.
std::uint32_t last_isolation_epoch();

}  // namespace velmo::framework
