#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace velmo::oauth {

inline constexpr std::string_view kAuthorizePath = "/oauth/authorize";
inline constexpr std::string_view kClientId = "velmo-mail-desktop";

// An authorization URL that passed every check, with the state the callback must carry.
struct AuthorizeRequest {
  url::Url url;
  std::string expected_state;
};

// Between `min_length` and 128 bytes, each an ASCII letter, a digit, "-" or "_".
bool is_flow_token(std::size_t min_length, std::string_view text);

// The value of the one pair named `name`; none when no pair or several pairs have that name.
std::optional<std::string_view> unique_query_value(std::span<const url::QueryPair> pairs, std::string_view name);

// The value of the first pair named `name`, or none.
std::optional<std::string_view> first_query_value(std::span<const url::QueryPair> pairs, std::string_view name);

// Accepts `url` only as the service's own PKCE authorization request: on `service_origin`, the
// authorize path, no credentials, no fragment, no redirect_uri of its own, the desktop client id,
// response type "code", challenge method "S256", one challenge and one state of the right shape.
// Fails with the fixed text "not the server's authorization URL".
Result<AuthorizeRequest> check_authorize_url(url::Url url, std::string_view service_origin);

// The serialization of `url` (which has no fragment) with "redirect_uri=<form-encoded uri>"
// appended to its query, after a "&" when the query is not empty.
std::string append_redirect_uri(const url::Url& url, std::string_view redirect_uri);

}  // namespace velmo::oauth
