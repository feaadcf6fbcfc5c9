/*
 * Vets an authorization URL and later adds the local redirect address to its query.
 * check_authorize_url compares origin and path first, then the decoded query pairs, and gives the
 * same error whichever check fails. The state it extracts travels with the URL in the result.
 * append_redirect_uri relies on the URL having no fragment, which that check ensures.
 */
#include "oauth/authorize_url.hpp"

#include <algorithm>

#include "url/origin_rules.hpp"

namespace velmo::oauth {
namespace {

constexpr std::size_t kMaxFlowToken = 128;
constexpr std::size_t kMinChallenge = 43;
constexpr std::size_t kMinState = 16;

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool unique_equals(std::span<const url::QueryPair> pairs, std::string_view name, std::string_view expected) {
  const auto value = unique_query_value(pairs, name);
  return value && *value == expected;
}

bool unique_token(std::span<const url::QueryPair> pairs, std::string_view name, std::size_t min_length) {
  const auto value = unique_query_value(pairs, name);
  return value && is_flow_token(min_length, *value);
}

}  // namespace

bool is_flow_token(std::size_t min_length, std::string_view text) {
  return text.size() >= min_length && text.size() <= kMaxFlowToken &&
         std::all_of(text.begin(), text.end(), is_token_byte);
}

// The returned view points into `pairs`, which must outlive it.
std::optional<std::string_view> unique_query_value(std::span<const url::QueryPair> pairs, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    // A repeated name counts as no value, even when both values are equal, so no reader can pick a
    // different one.
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

std::optional<std::string_view> first_query_value(std::span<const url::QueryPair> pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

Result<AuthorizeRequest> check_authorize_url(url::Url url, std::string_view service_origin) {
  const Error refused{"not the server's authorization URL"};
  if (!url::is_service_origin(url, service_origin)) return refused;
  if (url.pathname() != kAuthorizePath) return refused;
  if (!url.username().empty() || !url.password().empty() || url.fragment()) return refused;
  const auto pairs = url::parse_form_urlencoded(url.query().value_or(""));
  // Names are compared after decoding, so "redirect%5Furi" is refused as well.
  if (std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "redirect_uri"; }))
    return refused;
  if (!unique_equals(pairs, "client_id", kClientId)) return refused;
  if (!unique_equals(pairs, "response_type", "code")) return refused;
  if (!unique_equals(pairs, "code_challenge_method", "S256")) return refused;
  if (!unique_token(pairs, "code_challenge", kMinChallenge)) return refused;
  if (!unique_token(pairs, "state", kMinState)) return refused;
  // The check above proved there is exactly one state, so the optional holds it. It is copied
  // because `pairs` ends with this function.
  std::string state(*first_query_value(pairs, "state"));
  return AuthorizeRequest{std::move(url), std::move(state)};
}

std::string append_redirect_uri(const url::Url& url, std::string_view redirect_uri) {
  const std::string_view href = url.href();
  const auto query = url.query();
  std::string out(href.substr(0, href.size() - (query ? query->size() + 1 : 0)));
  out += '?';
  if (query && !query->empty()) {
    out += *query;
    out += '&';
  }
  const url::QueryPair pair{"redirect_uri", std::string(redirect_uri)};
  out += url::serialize_form_urlencoded({&pair, 1});
  return out;
}

}  // namespace velmo::oauth
