#include "api_proxy/request_check.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "url/origin_rules.hpp"

namespace velmo::api_proxy {
namespace {

constexpr std::array<std::string_view, 8> kAllowedHeaders = {"accept",          "content-type",     "authorization",
                                                             "if-none-match",   "x-d1-bookmark",    "x-velmo-account",
                                                             "idempotency-key", "x-velmo-api-level"};
constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

ProxyError refused(std::string text) {
  return {ProxyError::Kind::Refused, std::move(text)};
}

}  // namespace

std::variant<net::Request, ProxyError> checked_request(const ApiProxy& proxy, ApiRequest& request) {
  auto url = url::parse(request.url);
  if (!url.ok()) return refused("not a URL");
  if (!url::is_api_url(url.value(), proxy.service_origin)) return refused("not an API URL");

  net::Request out;
  out.method = request.method;
  std::transform(out.method.begin(), out.method.end(), out.method.begin(), ascii_upper);
  if (std::find(kMethods.begin(), kMethods.end(), out.method) == kMethods.end()) return refused("method");
  out.url = url.release_value();  // the checked URL goes out, not the page's text

  // A value with a control byte is kept: the client refuses it when sending, after the checks.
  for (auto& [name, value] : request.headers) {
    if (name.empty()) continue;
    std::string lower = ascii_lowered(name);
    if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), lower) == kAllowedHeaders.end()) continue;
    out.headers.emplace_back(std::move(lower), std::move(value));
  }

  if (request.body) {
    // Judged by its characters, then by the size it decodes to, before any of it is decoded.
    const bool base64 = is_base64(*request.body);
    if (base64 && base64_decoded_size(*request.body) > kMaxBodyBytes) return ProxyError{ProxyError::Kind::TooLarge, ""};
    std::optional<std::string> decoded;
    if (base64) decoded = base64_decode(*request.body);
    wipe(*request.body);  // the encoded form of the same bytes
    if (!decoded) return refused("body is not base64");
    out.body = std::move(*decoded);
  }
  return out;
}

}  // namespace velmo::api_proxy
