#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::framework {

// What goes into the Content-Security-Policy header of one response of the application scheme.
struct PolicySources {
  std::span<const std::string_view> script_digests;  // quoted hash sources, added to script-src
  std::span<const std::string> script_nonces;        // bare nonces of the scripts we inject
  std::span<const std::string> style_nonces;         // bare nonces of the style sheets we inject
  std::string_view frame_scheme;                     // a private scheme allowed as a frame ("" for none)
};

// The header value: every directive of `directives` ("name sources", joined by "; ", in name
// order) with the additions of `sources`. An addition to a directive the map lacks starts from
// default-src's sources, so that adding never loosens or tightens what the fallback allowed. A
// source already present is not repeated.
std::string content_security_policy(const std::map<std::string, std::string>& directives,
                                    const PolicySources& sources);

// A fresh nonce for one injected script or style sheet: 16 random bytes in base64.
std::string make_nonce();

// Inline content the framework puts into every page it serves.
struct PageInjection {
  std::vector<std::string> styles;
  std::vector<std::string> scripts;
};

struct PreparedPage {
  std::string html;
  std::vector<std::string> script_nonces;
  std::vector<std::string> style_nonces;
};

// Puts each style and script of `injection` into `html`, right after the opening head tag (after
// the html tag, or at the very start, when there is none), each carrying a fresh nonce.
PreparedPage inject_into_page(std::string_view html, const PageInjection& injection);

}  // namespace velmo::framework
