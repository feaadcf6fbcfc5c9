#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/secret.hpp"

namespace velmo::config {

// The id of the element that holds the isolation frame in the main page, and the one-rule style
// sheet that hides it. The framework injects the style text verbatim: the policy's style-src
// allows exactly its digest.
inline constexpr std::string_view kIsolationFrameElementId = "__velmo_isolation_frame";
inline constexpr std::string_view kIsolationFrameStyle = "#__velmo_isolation_frame{display:none!important}";
static_assert(kIsolationFrameStyle.substr(1, kIsolationFrameElementId.size()) == kIsolationFrameElementId);

// One table of built-in files (the web interface, or the isolation frame), fixed at build time.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // The decompressed file, or nothing for a key that is not in the table ("/index.html").
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // The MIME type the file is served with, or nothing for an unknown key.
  virtual std::optional<std::string_view> mime_type(std::string_view key) const = 0;
  // Script and style digests the policy allows, each a quoted source ("'sha256-…'").
  virtual std::span<const std::string_view> digests() const = 0;
  // The digests of a page's inline scripts; empty for pages without any.
  virtual std::span<const std::string_view> inline_digests(std::string_view page) const = 0;
  // Every key, in table order.
  virtual std::span<const std::string_view> keys() const = 0;
};

struct Rgb {
  std::uint8_t r, g, b;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page inside the application scheme, "index.html"
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool create = false;   // the framework creates no window at start
  bool visible = false;  // created hidden, shown by the reveal rules
  bool center = true;
  Rgb background{};
};

struct Icon {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  int width = 0, height = 0;
};

struct IsolationSettings {
  std::string scheme;          // "isolation-" and a per-build UUID
  std::string key;             // a per-build UUID
  SecretBytes channel_key;     // 32 random bytes, fresh each start, never stored
  const AssetTable* assets{};  // the isolation frame's files; lives as long as the program
};

// Everything built in: made once at start, read-only afterwards.
struct Context {
  std::string product_name;
  std::string version;
  std::string app_id;
  std::string authors;
  std::string description;
  std::string package_name;
  std::string service_origin;  // https, no trailing slash
  std::string updater_pubkey;  // empty: updates are not configured

  std::vector<WindowConfig> windows;
  std::map<std::string, std::string> csp;  // directive name ("script-src") → its sources, blank-separated
  bool freeze_prototype = true;
  Json plugins;  // one member per plugin
  std::optional<Icon> icon;
  const AssetTable* assets{};  // the built web interface; lives as long as the program
  IsolationSettings isolation;

  const WindowConfig* window(std::string_view label) const;
  // The plugin settings at a JSON pointer ("/updater/pubkey"), or nullptr.
  const Json* plugin_setting(std::string_view pointer) const;
};

// Builds the record. Draws the channel key from the system's random source.
Context generated_context();

// The two built-in tables, made on first use and alive until the program ends; the context points
// at the same objects. The isolation table's `digests()` also holds the digest of
// kIsolationFrameStyle.
const AssetTable& main_asset_table();
const AssetTable& isolation_asset_table();

}  // namespace velmo::config
