#include "image_proxy/image_rules.hpp"

#include <array>
#include <cstdint>

#include "base/ascii.hpp"

namespace velmo::image_proxy {
namespace {

struct Range {
  std::uint32_t first;
  unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array kRefusedV4{
    Range{v4(0, 0, 0, 0), 8},     Range{v4(10, 0, 0, 0), 8},      Range{v4(100, 64, 0, 0), 10},
    Range{v4(127, 0, 0, 0), 8},   Range{v4(169, 254, 0, 0), 16},  Range{v4(172, 16, 0, 0), 12},
    Range{v4(192, 0, 0, 0), 24},  Range{v4(192, 0, 2, 0), 24},    Range{v4(192, 168, 0, 0), 16},
    Range{v4(198, 18, 0, 0), 15}, Range{v4(198, 51, 100, 0), 24}, Range{v4(203, 0, 113, 0), 24},
    Range{v4(224, 0, 0, 0), 4},   Range{v4(240, 0, 0, 0), 4},
};

bool is_public_v4(std::uint32_t address) {
  for (const auto& range : kRefusedV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.first) return false;
  }
  return true;
}

bool is_public_v6(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_v4_mapped()) return is_public_v4(v4(b[12], b[13], b[14], b[15]));
  if ((b[0] & 0xe0) != 0x20) return false;                                         // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return false;                                  // 2002::/16, 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;        // 2001::/32, Teredo
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_localhost(std::string_view host) {
  // "localhost." names the same machine; the resolver would answer loopback for it too.
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

bool is_public_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return is_public_v4(address.to_v4().to_uint());
  return is_public_v6(address.to_v6());
}

bool is_allowed_image_url(const url::Url& url) {
  // The parser drops a default port, so any port left is not the scheme's.
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  if (url.port_number()) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  std::string_view host = url.hostname();
  switch (url.host_kind()) {
    case url::HostKind::Domain:
      return !is_localhost(host);
    case url::HostKind::IPv6:
      host.remove_prefix(1);  // the brackets
      host.remove_suffix(1);
      [[fallthrough]];
    case url::HostKind::IPv4: {
      boost::system::error_code error;
      const auto address = boost::asio::ip::make_address(host, error);
      return !error && is_public_address(address);
    }
    default:
      return false;
  }
}

bool is_image_content_type(std::string_view value) {
  const auto semicolon = value.find(';');
  const auto type = trim(value.substr(0, semicolon));
  constexpr std::string_view kImage = "image/";
  if (type.size() <= kImage.size()) return false;
  return equal_ignoring_ascii_case(type.substr(0, kImage.size()), kImage);
}

Result<void> image_redirect_policy(const url::Url& next, std::span<const std::string> previous) {
  if (previous.size() > kMaxRedirects) return Error{"too many redirects"};
  if (!is_allowed_image_url(next)) return Error{"redirect to a refused address"};
  return {};
}

}  // namespace velmo::image_proxy
