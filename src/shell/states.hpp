#pragma once

#include <memory>

#include "api_proxy/api_proxy.hpp"
#include "app_lock/polkit_verifier.hpp"
#include "cache/caches.hpp"
#include "config/context.hpp"
#include "desktop_core/shell_state.hpp"
#include "links/pending_links.hpp"
#include "mail_frame/mail_frames.hpp"
#include "net/client.hpp"
#include "notifications/clicks.hpp"
#include "oauth/oauth_flow.hpp"
#include "platform/folders.hpp"
#include "realtime/connections.hpp"
#include "secrets/keyring_backend.hpp"
#include "secrets/secret_store.hpp"
#include "sessions/session_refresh.hpp"
#include "updater/pending.hpp"

namespace velmo::shell {

// The state objects that exist before the application is built, in their order. `Registry` is
// anything with manage<T>(shared_ptr<T>): the builder, the application, a bare registry.
template <class Registry>
void register_start_states(Registry& registry) {
  registry.manage(std::make_shared<links::PendingLinks>());
  registry.manage(std::make_shared<notifications::Clicks>());
  registry.manage(std::make_shared<updater::Pending>());
  registry.manage(std::make_shared<mail_frame::MailFrames>());
  registry.manage(std::make_shared<oauth::OAuthFlow>());
}

// The state objects set-up makes from the application's folders, in their order; the tray's
// comes with the tray. Opens nothing: stores and databases open on first use. `api_client` is the
// client the proxy sends on, made by the caller on an engine that outlives the registry's users.
template <class Registry>
void register_setup_states(Registry& registry, const platform::Folders& folders, const config::Context& context,
                           std::shared_ptr<net::Client> api_client) {
  auto settings = std::make_shared<ShellState>();
  if (folders.roaming) settings->settings_path = *folders.roaming / "shell-settings.json";
  settings->close_to_tray = load_close_to_tray(settings->settings_path);
  registry.manage(settings);

  registry.manage(std::make_shared<secrets::SecretStore>(
      folders.local_data, [id = context.app_id] { return secrets::keyring_backend({id}); }));

  auto caches = std::make_shared<cache::Caches>();
  if (folders.local_data) caches->folder = *folders.local_data / "cache";
  registry.manage(caches);

  registry.manage(std::make_shared<realtime::RealtimeConnections>());
  registry.manage(std::make_shared<api_proxy::ApiProxy>(std::move(api_client), context.service_origin));
  registry.manage(std::make_shared<sessions::RefreshTurns>());
  // The app lock's proof that the user is present.
  registry.template manage<app_lock::UserVerifier>(
      std::make_shared<app_lock::PolkitVerifier>(app_lock::unlock_action_id(context.app_id)));
}

// Removes what the previous run left of opened attachments. A failure is ignored.
inline void remove_opened_attachments(const platform::Folders& folders) {
  if (!folders.cache) return;
  std::error_code ignored;  // remove_all removes links, never what they point to
  std::filesystem::remove_all(*folders.cache / "attachments", ignored);
}

}  // namespace velmo::shell
