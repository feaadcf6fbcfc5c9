/*
 * Turns a table lookup into a scheme response whose Content-Security-Policy fits the body sent
 * with it. Both functions need a body and a MIME type, and answer 404 otherwise. serve_asset lets
 * inject_into_page choose the nonces and builds the policy from what it returns, while
 * serve_isolation_asset draws one nonce and writes it into both body and policy.
 */
#include "framework/app_scheme.hpp"

#include <vector>

namespace velmo::framework {

SchemeResponse serve_asset(const config::AssetTable& table, std::string_view key,
                           const std::map<std::string, std::string>& csp, std::string_view isolation_scheme,
                           const PageInjection& injection) {
  auto body = table.get(key);
  const auto mime = table.mime_type(key);
  if (!body || !mime) return SchemeResponse{404, "text/plain", {}, "not found"};

  SchemeResponse response{200, std::string(*mime), {}, {}};
  std::vector<std::string_view> digests;
  for (const auto digest : table.digests()) digests.push_back(digest);
  for (const auto digest : table.inline_digests(key)) digests.push_back(digest);
  PreparedPage page;
  if (mime->starts_with("text/html")) {
    page = inject_into_page(*body, injection);
  } else {
    page.html = std::move(*body);
  }
  // Has to follow the injection, which produces the nonces. For other types the nonce lists stay
  // empty.
  const auto policy = content_security_policy(csp, PolicySources{digests, page.script_nonces, page.style_nonces,
                                                                 isolation_scheme});
  response.headers.emplace_back("Content-Security-Policy", policy);
  response.body = std::move(page.html);
  return response;
}

SchemeResponse serve_isolation_asset(const config::AssetTable& table, std::string_view key) {
  auto body = table.get(key);
  const auto mime = table.mime_type(key);
  if (!body || !mime) return SchemeResponse{404, "text/plain", {}, "not found"};
  constexpr std::string_view kPlaceholder = "__VELMO_SCRIPT_NONCE__";
  const std::string nonce = make_nonce();
  // One nonce replaces each placeholder. Stepping on by its length resumes the search behind the
  // inserted text.
  for (std::size_t at = 0; (at = body->find(kPlaceholder, at)) != std::string::npos; at += nonce.size())
    body->replace(at, kPlaceholder.size(), nonce);
  std::string scripts = "'nonce-" + nonce + "'";
  for (const auto digest : table.digests()) scripts += " " + std::string(digest);
  for (const auto digest : table.inline_digests(key)) scripts += " " + std::string(digest);
  SchemeResponse response{200, std::string(*mime), {}, std::move(*body)};
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; base-uri 'none'; form-action 'none'; script-src " + scripts);
  return response;
}

}  // namespace velmo::framework
