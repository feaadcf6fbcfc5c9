#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "url/url.hpp"

namespace velmo::image_proxy {

inline constexpr std::size_t kMaxImageBytes = 10'485'760;  // exactly this many are allowed
inline constexpr std::size_t kMaxRedirects = 4;

// False for every address of this machine, the local networks and the reserved, documentation,
// benchmarking and multicast ranges; an IPv4-mapped IPv6 address is judged as its IPv4 address,
// and only global unicast IPv6 (2000::/3 without 6to4, Teredo and documentation) is public.
bool is_public_address(const boost::asio::ip::address& address);

// True when the proxy may fetch `url`: http or https on the scheme's default port, a host that is
// a domain other than localhost and its subdomains or a public address literal, and no user info.
bool is_allowed_image_url(const url::Url& url);

// True when the type before any ";" (trimmed, any case) is "image/" followed by something.
bool is_image_content_type(std::string_view value);

// Whether a fetch that has requested `previous` (the first URL included) may go on to `next`.
Result<void> image_redirect_policy(const url::Url& next, std::span<const std::string> previous);

}  // namespace velmo::image_proxy
