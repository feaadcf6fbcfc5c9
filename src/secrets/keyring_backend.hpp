#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "secrets/secret_backend.hpp"

namespace velmo::secrets {

struct KeyringSettings {
  std::string app_id;  // the "service" attribute of every item, and the schema name
  // Each call (probe, get, set, remove) gives up after this long: Secret Service calls can block
  // indefinitely (an unanswered prompt, a hung daemon) while the store lock is held.
  std::chrono::milliseconds timeout{10000};
};

// The keyring opener: reaches the Secret Service of the session bus and probes it by reading the
// item with user = "probe" (read only; whether it exists does not matter). Answers a backend that
// keeps one item per key (attributes service = the application identifier, user = the key), or
// the Secret Service client's error text: no session bus, no service, a locked item, a time-out.
// Blocks for at most about twice the time-out; call it on the blocking pool.
Result<std::shared_ptr<SecretBackend>> keyring_backend(KeyringSettings settings);

}  // namespace velmo::secrets
