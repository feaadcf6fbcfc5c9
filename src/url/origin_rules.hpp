#pragma once

#include <string_view>

#include "url/url.hpp"

namespace velmo::url {

// True when `url` belongs to the service origin given by `service_base_url` (an absolute https URL
// of scheme and host, parsed anew on each call): no user name, no password, no fragment (not even
// an empty one), and the same scheme, host and port after defaulting. A base URL that does not
// parse refuses every URL. Pure; callable from any thread.
bool is_service_origin(const Url& url, std::string_view service_base_url);

// True when `url` is an endpoint the API proxy may call: on the service origin, with a path that
// holds neither "/../" nor "/./" and either begins with "/api/" or is exactly "/oauth/token" or
// "/oauth/revoke". The query plays no part. Pure; callable from any thread.
bool is_api_url(const Url& url, std::string_view service_base_url);

}  // namespace velmo::url
