/*
 * Carries an update from the settings to verified bytes in memory; writing them to disk and
 * restarting are left to the caller. updater_config turns the settings into a key and endpoints,
 * check asks the endpoints for a newer version, and download_verified fetches the package and
 * passes it through verify_package before handing it out. The two clients share one engine but
 * have separate size and time limits.
 */
#include "updater/updater.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "updater/manifest.hpp"

namespace velmo::updater {
namespace {

// The characters with the Unicode White_Space property, as UTF-8.
constexpr std::string_view kUnicodeSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Repeats until a pass removes nothing, because the list has one order and the spaces may come in
// another. For a no-break space, a tab and "K", the first pass takes the no-break space, the
// second the tab, and the third ends the loop.
std::string_view trim_unicode_space(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const auto space : kUnicodeSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

net::ClientOptions limited(net::ClientOptions options, std::size_t max_bytes, std::chrono::milliseconds total) {
  options.max_response_bytes = max_bytes;
  options.total_timeout = total;
  return options;
}

// Made by a function, not braced inside the co_await: GCC 12 destroys such a temporary twice.
net::Request get_request(const url::Url& url) {
  net::Request request;
  request.method = "GET";
  request.url = url;
  return request;
}

std::string status_text(long status) {
  return std::to_string(status);
}

}  // namespace

// A key that is present but malformed still counts as configured; updater_config is what reports
// it.
bool updates_configured(const config::Context& context) {
  const Json* key = context.plugin_setting("/updater/pubkey");
  return key != nullptr && key->is_string() && !trim_unicode_space(key->get_ref<const std::string&>()).empty();
}

Result<UpdaterConfig> updater_config(const config::Context& context) {
  UpdaterConfig config;
  const Json* key = context.plugin_setting("/updater/pubkey");
  if (key == nullptr || !key->is_string()) return Error{"the update key is not a minisign public key"};
  config.key = VELMO_TRY(parse_public_key(trim_unicode_space(key->get_ref<const std::string&>())));

  const Json* endpoints = context.plugin_setting("/updater/endpoints");
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->empty())
    return Error{"no update endpoint is configured"};
  for (const auto& endpoint : *endpoints) {
    // One bad entry fails the whole configuration instead of being skipped.
    auto url = endpoint.is_string() ? https_url(endpoint.get_ref<const std::string&>()) : std::nullopt;
    if (!url) return Error{"an update endpoint is not an https URL"};
    config.endpoints.push_back(std::move(*url));
  }
  const Json* required = context.plugin_setting("/updater/requireSignedVersion");
  // A missing value, null, 0 or the text "false" leaves the check on; it takes a boolean false to
  // turn it off.
  config.require_signed_version = !(required != nullptr && required->is_boolean() && !required->get<bool>());
  return config;
}

// Members are initialised in the order the class declares them, so the manifest client copies
// `options` before the package client's settings are moved out of it. Swapping the two
// declarations would give the manifest client moved-from settings.
Updater::Updater(net::Engine& engine, net::ClientOptions options, std::filesystem::path executable,
                 std::shared_ptr<Restarter> restarter, UpdaterLimits limits)
    : m_manifest_client(engine, limited(options, limits.max_manifest_bytes, limits.manifest_timeout)),
      m_package_client(engine, limited(std::move(options), limits.max_package_bytes, limits.download_timeout)),
      m_executable(std::move(executable)),
      m_restarter(std::move(restarter)) {}

// `config` is held by reference across suspensions and must live until the coroutine ends.
boost::asio::awaitable<Result<std::optional<Update>>> Updater::check(const UpdaterConfig& config,
                                                                     std::string_view current_version) {
  const std::string version(current_version);  // the caller's text may not outlive a suspension
  Error last{"no update endpoint is configured"};
  for (const auto& endpoint : config.endpoints) {
    auto fetched = co_await m_manifest_client.fetch(get_request(endpoint));
    if (!fetched.ok()) {
      last = Error{fetched.error().failure == net::Failure::TooLarge
                       ? "the update manifest is too large"
                       : "could not fetch the update manifest: " + fetched.error().text};
      continue;
    }
    if (fetched.value().status != 200) {
      last = Error{"the update manifest answered with status " + status_text(fetched.value().status)};
      continue;
    }
    // The first 200 answer settles the matter: a malformed manifest, or one with nothing newer, is
    // reported as it is and later endpoints are not asked.
    co_return offered_update(fetched.value().body, version);
  }
  co_return last;
}

Result<void> verify_package(const UpdaterConfig& config, const Update& update, std::string_view package) {
  const auto signature = VELMO_TRY(parse_signature(update.signature));
  VELMO_TRY(verify_signature(config.key, signature, package));
  // The manifest's version is not covered by the package signature. Without this check, a
  // correctly signed package of an older release could pass under a newer number. It runs last
  // because the comment must first be verified.
  if (config.require_signed_version && !signed_for_version(signature, update.version))
    return Error{"the update's signature does not name its version"};
  return {};
}

boost::asio::awaitable<Result<std::string>> Updater::download_verified(const UpdaterConfig& config,
                                                                       const Update& update) {
  // A signature that cannot be read need not be downloaded for.
  if (auto signature = parse_signature(update.signature); !signature.ok()) co_return signature.release_error();
  auto fetched = co_await m_package_client.fetch(get_request(update.url));
  if (!fetched.ok()) {
    co_return Error{fetched.error().failure == net::Failure::TooLarge
                        ? "the update package is too large"
                        : "could not download the update: " + fetched.error().text};
  }
  if (fetched.value().status != 200)
    co_return Error{"the update download answered with status " + status_text(fetched.value().status)};
  std::string package = std::move(fetched.value().body);
  if (auto verified = verify_package(config, update, package); !verified.ok()) co_return verified.release_error();
  co_return package;
}

// Size and total time limits are left to the Updater constructor, which sets them for each client.
net::ClientOptions updater_client_options(std::string_view version) {
  net::ClientOptions options;
  options.user_agent = "VelmoMailDesktop/" + std::string(version) + " (linux)";
  options.protocols = "https";
  options.proxy = net::ProxyPolicy::FromEnvironment;
  options.connect_timeout = std::chrono::seconds(15);
  return options;
}

// Linux appends " (deleted)" to this link's text once the running file has been replaced, so the
// path has to be read before an install.
std::optional<std::filesystem::path> running_executable() {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error and adds no terminating zero. A length of 4096 may
  // therefore be a cut path and is refused; 4095 is the longest accepted.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

}  // namespace velmo::updater
