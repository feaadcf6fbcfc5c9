/*
 * Decides whether a manifest offers a newer version and, if so, gathers what is needed to fetch
 * it. offered_update parses the JSON, ranks the offered version against the running one, and reads
 * the download location and signature once the offer is known to be newer. The ranking splits both
 * version texts into their semantic version parts and compares them field by field. Those parts
 * are views into the callers' texts, and nothing is kept between calls.
 */
#include "updater/manifest.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/json.hpp"

namespace velmo::updater {
namespace {

// A manifest is a shallow record: the top, "platforms", one entry.
constexpr std::size_t kMaxManifestDepth = 8;

// `prerelease` views the text given to parse_semver, which must outlive this value. An empty list
// means a release, as parse_semver refuses empty identifiers.
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> prerelease;
};

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!is_numeric(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551616 is one past the 64-bit range, so from_chars reports an error and the
  // number is refused rather than wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers, none empty, numeric ones without a leading zero when `strict`.
std::optional<std::vector<std::string_view>> identifiers(std::string_view text, bool strict) {
  std::vector<std::string_view> ids;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    // Catches a leading, doubled or trailing dot: after "1." the remaining text is empty and is
    // refused on the next round.
    if (id.empty()) return std::nullopt;
    for (const char c : id)
      if (!is_identifier_char(c)) return std::nullopt;
    if (strict && is_numeric(id) && !number(id)) return std::nullopt;
    ids.push_back(id);
    if (dot == std::string_view::npos) return ids;
    text = text.substr(dot + 1);
  }
}

std::optional<Semver> parse_semver(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  // The build part is cut first because it may hold a dash itself. "1.2.3-rc-1.4+b-7" loses "b-7",
  // then splits at its first dash into "1.2.3" and the identifiers "rc-1" and "4".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Semver version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.prerelease = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto core = identifiers(text, true);
  if (!core || core->size() != 3) return std::nullopt;
  const auto major = number((*core)[0]), minor = number((*core)[1]), patch = number((*core)[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The sign of the result counts, not its size. Numbers rank by length and then by digits, so "9"
// is older than "10". A number ranks below a word, and words compare by byte, so "RC" is older
// than "beta".
int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return a.compare(b);
}

int compare(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i)
    if (const int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c < 0 ? -1 : 1;
  // The shared identifiers are equal here, so the longer list is newer: "1.0.0-alpha" is older
  // than "1.0.0-alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

Result<std::string> text_member(const Json& object, const char* name, std::size_t limit) {
  const auto found = object.find(name);
  if (found == object.end()) return Error{std::string("the update manifest has no \"") + name + "\""};
  if (!found->is_string() || found->get_ref<const std::string&>().size() > limit)
    return Error{std::string("the update manifest's \"") + name + "\" is not a valid text"};
  return found->get<std::string>();
}

}  // namespace

std::optional<url::Url> https_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed.ok() || parsed.value().scheme() != "https") return std::nullopt;
  return parsed.release_value();
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_semver(a), right = parse_semver(b);
  if (!left || !right) return std::nullopt;
  return compare(*left, *right);
}

Result<std::optional<Update>> offered_update(std::string_view manifest, std::string_view current_version) {
  const auto json = parse_json(manifest, kMaxManifestDepth);
  if (!json) return Error{"the update manifest is not JSON"};
  if (!json->is_object()) return Error{"the update manifest is not an object"};

  Update update;
  update.version = VELMO_TRY(text_member(*json, "version", kMaxVersionBytes));
  const auto newer = compare_versions(update.version, current_version);
  if (!newer) return Error{"the update manifest's \"version\" is not a semantic version"};
  // A null counts as absent. Another value that is not a text fails the whole manifest, even when
  // its version is not newer, since this runs before the comparison is acted on.
  if (const auto notes = json->find("notes"); notes != json->end() && !notes->is_null()) {
    if (!notes->is_string()) return Error{"the update manifest's \"notes\" is not a valid text"};
    update.notes = notes->get<std::string>();
  }
  // Leaves before the location and signature are looked at, so a manifest for the running version
  // is not refused over them.
  if (*newer <= 0) return std::optional<Update>();

  // Points into `json`, which lives to the end of the function. The top level stays the source
  // when there is no "platforms"; once there is one, a "url" beside it is ignored.
  const Json* entry = &*json;
  if (const auto platforms = json->find("platforms"); platforms != json->end()) {
    if (!platforms->is_object()) return Error{"the update manifest's \"platforms\" is not an object"};
    const auto mine = platforms->find(std::string(kPlatformTarget));
    if (mine == platforms->end()) return std::optional<Update>();
    if (!mine->is_object()) return Error{"the update manifest's platform entry is not an object"};
    entry = &*mine;
  }
  const std::string location = VELMO_TRY(text_member(*entry, "url", kMaxUrlBytes));
  update.signature = VELMO_TRY(text_member(*entry, "signature", kMaxSignatureBytes));
  auto url = https_url(location);
  if (!url) return Error{"the update's download location is not https"};
  update.url = std::move(*url);
  return std::optional<Update>(std::move(update));
}

}  // namespace velmo::updater
