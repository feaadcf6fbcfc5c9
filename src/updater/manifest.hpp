#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/pending.hpp"
#include "url/url.hpp"

namespace velmo::updater {

// The platform entry this build takes from a manifest's "platforms".
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";

// What the manifest may hold; larger texts are refused.
inline constexpr std::size_t kMaxVersionBytes = 128;
inline constexpr std::size_t kMaxUrlBytes = 4096;
inline constexpr std::size_t kMaxSignatureBytes = 16 * 1024;

// Reads the update manifest:
//   {"version": "0.2.0", "notes": "…" (optional, may be null), "pub_date": "…" (optional),
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<the .minisig text>"}, …}}
// or "url" and "signature" at the top level instead of "platforms". "platforms" is taken when it
// is there. Nothing when the manifest offers nothing newer than `current_version`, or offers
// nothing for this platform. An error for a text that is not such a manifest, a version that is
// not a semantic version, or a download location that is not https.
Result<std::optional<Update>> offered_update(std::string_view manifest, std::string_view current_version);

// `text` parsed as a URL when it is an https one; nothing otherwise.
std::optional<url::Url> https_url(std::string_view text);

// Semantic version precedence ("1.0.0-alpha" < "1.0.0"; build metadata does not count): negative,
// zero or positive as `a` is older than, as old as or newer than `b`. Nothing when either is not a
// semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace velmo::updater
