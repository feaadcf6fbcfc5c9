#include "config/context.hpp"

#include <charconv>

#include "base/encoding.hpp"
#include "config/asset_table.hpp"
#include "config/build_settings.hpp"
#include "config/digest.hpp"
#include "config/main_label.hpp"

namespace velmo::config {

namespace generated {
const AssetData& main_assets();
const AssetData& isolation_assets();
const IconPixels& default_icon();
}  // namespace generated

namespace {

constexpr std::size_t kChannelKeyBytes = 32;
constexpr std::string_view kHttpsPrefix = "https://";

WindowConfig main_window() {
  WindowConfig window;
  window.label = kMainLabel;
  window.title = "Velmo Mail";
  window.url = "index.html";
  window.width = 1280;
  window.height = 820;
  window.min_width = 960;
  window.min_height = 600;
  window.create = false;
  window.visible = false;
  window.center = true;
  window.background = {0xF6, 0xF3, 0xEC};
  return window;
}

// An authority of host:8443 yields the origin itself plus a wss source on host:8443 that ends in
// /api/realtime. The origin must be at least as long as the 8-character prefix, or substr throws.
std::map<std::string, std::string> content_security_policy(std::string_view origin) {
  // The build checks that the origin is https with a bare authority, so the rest is host[:port].
  const std::string_view authority = origin.substr(kHttpsPrefix.size());
  std::map<std::string, std::string> csp;
  csp["base-uri"] = "'none'";
  csp["connect-src"] =
      "ipc: http://ipc.localhost " + std::string(origin) + " wss://" + std::string(authority) + "/api/realtime";
  csp["default-src"] = "'none' mailframe: http://mailframe.localhost";
  csp["font-src"] = "'self'";
  csp["form-action"] = "'none'";
  csp["frame-ancestors"] = "'none'";
  csp["img-src"] = "'self' data:";
  csp["manifest-src"] = "'none'";
  csp["media-src"] = "'none'";
  csp["object-src"] = "'none'";
  csp["script-src"] = "'self'";
  // Hashes the same constant that create_window passes to the isolation bootstrap script, so
  // editing the rule changes the injected text and its digest together.
  csp["style-src"] = "'self' " + sha256_source(kIsolationFrameStyle);
  csp["worker-src"] = "'none'";
  return csp;
}

// The nested braces become objects that plugin_setting can walk: "/updater/endpoints/0" is the
// update address and "/deep-link/desktop/schemes/0" is "velmomail".
Json plugin_settings(std::string_view origin, std::string_view updater_pubkey) {
  Json plugins = Json::object();
  plugins["deep-link"] = {{"desktop", {{"schemes", Json::array({"velmomail"})}}}};
  plugins["updater"] = {
      {"endpoints", Json::array({std::string(origin) + "/desktop/latest.json"})},
      {"pubkey", std::string(updater_pubkey)},
      {"requireSignedVersion", true},
  };
  return plugins;
}

std::optional<Icon> default_window_icon() {
  const IconPixels& pixels = generated::default_icon();
  // The sign test comes first because a negative int would turn into a huge size_t. The casts come
  // before the product so that it is not computed in int. A 32 by 32 icon needs 4096 bytes.
  if (pixels.width <= 0 || pixels.height <= 0 ||
      pixels.rgba.size() != std::size_t(pixels.width) * std::size_t(pixels.height) * 4)
    return std::nullopt;
  Icon icon;
  icon.rgba.assign(pixels.rgba.begin(), pixels.rgba.end());
  icon.width = pixels.width;
  icon.height = pixels.height;
  return icon;
}

// One reference token of a JSON pointer, with "~1" and "~0" undone; nothing for a stray "~".
std::optional<std::string> unescape_token(std::string_view raw) {
  std::string token;
  token.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      token += raw[i];
      continue;
    }
    // A "~" at the very end has no digit to read, so the length test must precede the access to
    // raw[i + 1].
    if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
    // One pass from left to right, so "~01" becomes "~1" and is not unescaped again into "/".
    token += raw[i + 1] == '0' ? '~' : '/';
    ++i;
  }
  return token;
}

// An array index as a pointer writes it: digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  // Refuses a number too large for size_t, a sign, and trailing text: for "1x" the parse stops
  // before the "x" and end falls short.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

}  // namespace

const WindowConfig* Context::window(std::string_view label) const {
  for (const auto& entry : windows)
    if (entry.label == label) return &entry;
  return nullptr;
}

// For "/updater/endpoints/0" the node moves from the root to the updater object, its array and
// then element 0. An empty pointer means the whole tree. A trailing slash adds an empty token, so
// "/updater/" asks for a member with an empty name.
const Json* Context::plugin_setting(std::string_view pointer) const {
  const Json* node = &plugins;
  if (pointer.empty()) return node;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  for (;;) {
    std::size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos) end = pointer.size();
    // Split at "/" first and unescape afterwards, so that a "~1" inside a name cannot act as a
    // separator.
    const auto token = unescape_token(pointer.substr(pos, end - pos));
    if (!token) return nullptr;
    if (node->is_object()) {
      const auto member = node->find(*token);
      if (member == node->end()) return nullptr;
      node = &*member;
    } else if (node->is_array()) {
      const auto index = array_index(*token);
      if (!index || *index >= node->size()) return nullptr;
      node = &(*node)[*index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return node;
    pos = end + 1;
  }
}

const AssetTable& main_asset_table() {
  static const GeneratedAssetTable table(generated::main_assets());
  return table;
}

const AssetTable& isolation_asset_table() {
  static const GeneratedAssetTable table(generated::isolation_assets(), {sha256_source(kIsolationFrameStyle)});
  return table;
}

Context generated_context() {
  Context context;
  context.product_name = build::kProductName;
  context.version = build::kVersion;
  context.app_id = build::kAppId;
  context.windows.push_back(main_window());
  context.csp = content_security_policy(build::kServiceOrigin);
  context.freeze_prototype = true;
  context.isolation.scheme = "isolation-" + std::string(build::kIsolationSchemeUuid);
  context.isolation.key = build::kIsolationKey;
  context.plugins = plugin_settings(build::kServiceOrigin, build::kUpdaterPubkey);
  context.icon = default_window_icon();
  context.authors = build::kAuthors;
  context.description = build::kDescription;
  context.package_name = build::kPackageName;
  context.service_origin = build::kServiceOrigin;
  context.updater_pubkey = build::kUpdaterPubkey;
  context.isolation.assets = &isolation_asset_table();
  // The buffer gets its full size before random_bytes, which fills just the span it is given.
  context.isolation.channel_key = SecretBytes(kChannelKeyBytes);
  random_bytes(context.isolation.channel_key.bytes());
  context.assets = &main_asset_table();
  return context;
}

}  // namespace velmo::config
