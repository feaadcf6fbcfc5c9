#include "realtime/socket_url.hpp"

#include "url/origin_rules.hpp"
#include "url/url.hpp"

namespace velmo::realtime {
namespace {

// The realtime socket's address is short; a longer text is refused before it is parsed.
constexpr std::size_t kMaxSocketUrlBytes = 2048;
constexpr std::string_view kSocketPath = "/api/realtime/accounts";

}  // namespace

std::optional<std::string> socket_url(std::string_view text, std::string_view service_origin) {
  if (text.size() > kMaxSocketUrlBytes) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed.ok()) return std::nullopt;
  const url::Url& url = parsed.value();
  if (!url::is_service_origin(url, service_origin) || url.pathname() != kSocketPath || url.query()) return std::nullopt;
  // Without query and fragment, what follows the scheme is "://host/path" whatever the scheme.
  const std::string_view rest = url.href().substr(url.scheme().size());
  if (url.scheme() == "https") return "wss" + std::string(rest);
  if (url.scheme() == "http") return "ws" + std::string(rest);
  return std::nullopt;
}

}  // namespace velmo::realtime
