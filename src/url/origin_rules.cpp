#include "url/origin_rules.hpp"

namespace velmo::url {

bool is_service_origin(const Url& url, std::string_view service_base_url) {
  if (!url.username().empty()) return false;
  if (!url.password().empty()) return false;
  if (url.fragment().has_value()) return false;
  const auto base = parse(service_base_url);
  if (!base.ok()) return false;
  return same_origin(url, base.value());
}

bool is_api_url(const Url& url, std::string_view service_base_url) {
  if (!is_service_origin(url, service_base_url)) return false;
  const std::string_view path = url.pathname();
  // The parser has resolved dot segments already; these tests are a second line of defence.
  if (path.find("/../") != std::string_view::npos) return false;
  if (path.find("/./") != std::string_view::npos) return false;
  if (path.starts_with("/api/")) return true;
  return path == "/oauth/token" || path == "/oauth/revoke";
}

}  // namespace velmo::url
