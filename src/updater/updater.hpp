#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/context.hpp"
#include "net/client.hpp"
#include "updater/minisign.hpp"
#include "updater/pending.hpp"
#include "url/url.hpp"

namespace velmo::updater {

// How much the updater reads and how long it waits. The manifest is a small record; the package
// is the program itself, held in memory from download to install.
struct UpdaterLimits {
  std::size_t max_manifest_bytes = 64 * 1024;
  std::size_t max_package_bytes = std::size_t{256} << 20;
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(15);
};

// Ends the running program and starts another executable in its place.
class Restarter {
 public:
  virtual ~Restarter() = default;
  // Replaces the program with `executable`; returns only when it could not, with why.
  virtual Error restart(const std::filesystem::path& executable) = 0;
};

// The updater's settings from the plugin settings' "updater" member.
struct UpdaterConfig {
  PublicKey key;
  std::vector<url::Url> endpoints;  // https URLs of the manifest, tried in order
  bool require_signed_version = true;
};

// Whether "/updater/pubkey" of the plugin settings is a text that is not empty once Unicode
// white space is removed from both ends. Without one, updates are off and nothing is checked.
bool updates_configured(const config::Context& context);

// The settings as the updater uses them; an error for a key that is not a minisign public key,
// no endpoint, or an endpoint that is not https. "requireSignedVersion" is on unless it is false.
Result<UpdaterConfig> updater_config(const config::Context& context);

// The updater's clients and where it installs. Lives from set-up to exit; any number of tasks may
// use it at once.
class Updater {
 public:
  // `options` are the connection settings (user agent, CA file, connect-to, proxies); `limits`
  // give the size limits and total time-outs of its two clients. `executable` is the file an
  // update replaces, empty when unknown. The engine must outlive the updater.
  Updater(net::Engine& engine, net::ClientOptions options, std::filesystem::path executable,
          std::shared_ptr<Restarter> restarter, UpdaterLimits limits = {});

  const std::filesystem::path& executable() const { return m_executable; }
  Restarter& restarter() const { return *m_restarter; }

  // Fetches the manifest from the endpoints in turn (the next after a transport failure or an
  // answer other than 200) and reads it. Nothing when it offers nothing newer than
  // `current_version`; the error text of the last endpoint tried otherwise.
  boost::asio::awaitable<Result<std::optional<Update>>> check(const UpdaterConfig& config,
                                                              std::string_view current_version);

  // Downloads the package of `update` and checks its signature against the configured key (and,
  // when required, that its trusted comment names the update's version). The bytes answered are
  // exactly the bytes verified.
  boost::asio::awaitable<Result<std::string>> download_verified(const UpdaterConfig& config, const Update& update);

 private:
  net::Client m_manifest_client;
  net::Client m_package_client;
  const std::filesystem::path m_executable;
  const std::shared_ptr<Restarter> m_restarter;
};

// The connection settings of the updater's clients: https alone, the product's user agent and the
// environment's proxies.
net::ClientOptions updater_client_options(std::string_view version);

// Checks a downloaded package against the configured key; see Updater::download_verified.
Result<void> verify_package(const UpdaterConfig& config, const Update& update, std::string_view package);

// The file of the running program, from /proc/self/exe; nothing when that cannot be read.
std::optional<std::filesystem::path> running_executable();

}  // namespace velmo::updater
