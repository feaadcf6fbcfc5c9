#include "framework/app_scheme.hpp"

#include <atomic>
#include <limits>
#include <vector>

#include "framework/channel.hpp"

namespace velmo::framework {
namespace {

// Process-wide: the bridge takes a nonce naming a later epoch as not made by a frame we served.
std::atomic<std::uint32_t> g_last_epoch{0};

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size())
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::uint32_t last_isolation_epoch() {
  return g_last_epoch.load(std::memory_order_acquire);
}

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
  const auto policy =
      content_security_policy(csp, PolicySources{digests, page.script_nonces, page.style_nonces, isolation_scheme});
  response.headers.emplace_back("Content-Security-Policy", policy);
  response.body = std::move(page.html);
  return response;
}

SchemeResponse serve_isolation_asset(const config::AssetTable& table, std::string_view key,
                                     std::string_view frame_origin) {
  auto body = table.get(key);
  const auto mime = table.mime_type(key);
  if (!body || !mime) return SchemeResponse{404, "text/plain", {}, "not found"};
  const std::string nonce = make_nonce();
  replace_all(*body, "__VELMO_SCRIPT_NONCE__", nonce);
  constexpr std::string_view kEpochPlaceholder = "__VELMO_FRAME_EPOCH__";
  if (body->find(kEpochPlaceholder) != std::string::npos) {
    std::uint32_t epoch = g_last_epoch.load(std::memory_order_relaxed);
    do {
      // Never wraps: a frame with a reused epoch could replay the calls of an earlier one.
      if (epoch == std::numeric_limits<std::uint32_t>::max())
        return SchemeResponse{503, "text/plain", {}, "no frame epoch left"};
    } while (!g_last_epoch.compare_exchange_weak(epoch, epoch + 1, std::memory_order_acq_rel));
    replace_all(*body, kEpochPlaceholder, std::to_string(epoch + 1));
  }
  std::string scripts = "'nonce-" + nonce + "'";
  for (const auto digest : table.digests()) scripts += " " + std::string(digest);
  for (const auto digest : table.inline_digests(key)) scripts += " " + std::string(digest);
  SchemeResponse response{200, std::string(*mime), {}, std::move(*body)};
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; base-uri 'none'; form-action 'none'; "
                                "connect-src " +
                                    std::string(frame_origin) + std::string(kIsolationCallPath) + "; script-src " +
                                    scripts);
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace velmo::framework
