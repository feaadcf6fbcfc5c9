/*
 * Builds a Content-Security-Policy header value from a directive map and splices inline styles and
 * scripts into a page. inject_into_page gives each inserted element its own nonce and returns the
 * nonces beside the HTML. content_security_policy takes nonces through PolicySources, so a page's
 * header has to be built from the nonces returned with that same page, or the browser refuses its
 * inline content.
 */
#include "framework/content_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/verify.hpp"

namespace velmo::framework {
namespace {

constexpr std::size_t kNonceBytes = 16;

// Compares whole space-separated tokens, not substrings: in "'self' data:" the source "data:" is
// found at offset 7, while "data" is not found.
bool has_source(std::string_view sources, std::string_view source) {
  std::size_t at = 0;
  while (at < sources.size()) {
    const auto end = std::min(sources.find(' ', at), sources.size());
    if (sources.substr(at, end - at) == source) return true;
    at = end + 1;
  }
  return false;
}

void add_source(std::string& sources, std::string_view source) {
  if (has_source(sources, source)) return;
  if (!sources.empty()) sources += ' ';
  sources += source;
}

// A missing directive is created as a copy of default-src, because a browser stops consulting
// default-src once the specific directive exists. With default-src "'self'" and no script-src,
// adding a nonce yields "'self' 'nonce-…'". The reference stays valid while other directives are
// inserted, as std::map never moves its nodes.
std::string& directive(std::map<std::string, std::string>& policy, const std::string& name) {
  if (const auto it = policy.find(name); it != policy.end()) return it->second;
  const auto fallback = policy.find("default-src");
  return policy[name] = fallback == policy.end() ? std::string() : fallback->second;
}

// Where injected content goes: after "<head…>", else after "<html…>", else 0.
std::size_t injection_point(std::string_view html) {
  // Offsets found in the lowered copy are applied to the original text, so lowering must keep the
  // length.
  const auto text = ascii_lowered(html);
  for (const std::string_view tag : {"<head", "<html"}) {
    for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
      const auto next = at + tag.size();
      // The character after the name must end it: "<header>" also starts with "<head", but its
      // next character is 'e', so the search moves on.
      if (next < text.size() && (text[next] == '>' || std::isspace(static_cast<unsigned char>(text[next])))) {
        const auto close = text.find('>', next);
        if (close != std::string::npos) return close + 1;
      }
    }
  }
  return 0;
}

}  // namespace

std::string content_security_policy(const std::map<std::string, std::string>& directives,
                                    const PolicySources& sources) {
  auto policy = directives;
  // directive() inserts what it does not find, so it is called only when there is something to
  // add.
  if (!sources.script_digests.empty() || !sources.script_nonces.empty()) {
    auto& script = directive(policy, "script-src");
    for (const auto digest : sources.script_digests) add_source(script, digest);
    for (const auto& nonce : sources.script_nonces) add_source(script, "'nonce-" + nonce + "'");
  }
  if (!sources.style_nonces.empty()) {
    auto& style = directive(policy, "style-src");
    for (const auto& nonce : sources.style_nonces) add_source(style, "'nonce-" + nonce + "'");
  }
  // Without this the page could frame nothing but what default-src allows, and the isolation
  // frame, through which every call passes, would never load.
  if (!sources.frame_scheme.empty()) add_source(directive(policy, "frame-src"), std::string(sources.frame_scheme) + ":");

  std::string header;
  for (const auto& [name, value] : policy) {
    if (!header.empty()) header += "; ";
    header += name;
    if (!value.empty()) header += ' ' + value;
  }
  return header;
}

std::string make_nonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  random_bytes(bytes);
  return base64_encode(bytes);
}

PreparedPage inject_into_page(std::string_view html, const PageInjection& injection) {
  PreparedPage page;
  std::string inserted;
  for (const auto& style : injection.styles) {
    // A closing tag inside the text would end the element early and spill the rest into the page.
    // The lowered copy catches it in any letter case.
    VELMO_VERIFY(ascii_lowered(style).find("</style") == std::string::npos);
    auto nonce = make_nonce();
    inserted += "<style nonce=\"" + nonce + "\">" + style + "</style>";
    page.style_nonces.push_back(std::move(nonce));
  }
  for (const auto& script : injection.scripts) {
    VELMO_VERIFY(ascii_lowered(script).find("</script") == std::string::npos);
    auto nonce = make_nonce();
    inserted += "<script nonce=\"" + nonce + "\">" + script + "</script>";
    page.script_nonces.push_back(std::move(nonce));
  }
  // With nothing to insert the scan is skipped, and offset 0 copies the page unchanged.
  const auto at = inserted.empty() ? 0 : injection_point(html);
  page.html.reserve(html.size() + inserted.size());
  page.html.append(html.substr(0, at)).append(inserted).append(html.substr(at));
  return page;
}

}  // namespace velmo::framework
