#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lock/user_verifier.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace velmo::secrets {
class SecretStore;
}

namespace velmo::app_lock {

// The lock is a cover the interface draws over itself; the native side keeps the user's choice,
// says whether the system can confirm the user, and asks it to. It holds no locked state and
// protects no data, which is why an unlock without a verifier answers true: a user whose verifier
// went away must still reach their mail.

// The stored choice, under the secret key "app.lock".
struct Saved {
  bool enabled = false;
  std::uint32_t idle_minutes = 0;
  std::optional<std::string> verifier;  // opaque: carried over while the lock stays on, dropped when off
};

// {"enabled":…,"idleMinutes":…,"verifier":null|"…"}, compact.
std::string render_saved(const Saved& saved);

// Reads a stored record: an object with any of the three keys (others skipped, none repeated) or
// an array of up to three values in field order; white space around it allowed. Nothing when the
// text is anything else.
std::optional<Saved> parse_saved(std::string_view text);

// The record in the active backend, or the default when the store is not ready or holds no
// readable record. Never fails. Blocks on the secret store.
Saved load_app_lock(secrets::SecretStore& store);

// The idle times a request may choose: 1, 5, 15, 30 and 60 minutes. "invalid idle time" otherwise;
// the dispatcher checks this before it starts the blocking body.
Result<void> check_idle_minutes(std::uint32_t idle_minutes);

// The three commands. Each blocks (the verifier's prompt waits for the user): run it on the
// blocking pool. Answers: {"method":"windows-hello"|null,"enabled":…,"idleMinutes":…}, the method
// being the interface's name for the system's own user verification when it is available now.

// `app_lock_status` (state "store"): enabled only while a verifier is available; a stored idle time
// outside the set reads as 5.
Result<OrderedJson> app_lock_status(secrets::SecretStore& store, UserVerifier& verifier);

// `app_lock_configure` (state "store"; arguments "enabled", "idleMinutes", "passphrase" optional):
// turning the lock on asks the verifier first; keeping it on or turning it off does not. Errors:
// "invalid idle time" (before anything else), "unavailable", "cancelled", the verifier's error
// text, "not-ready", the backend's write error; none of them writes anything but the last. The
// passphrase plays no part and is wiped.
Result<OrderedJson> app_lock_configure(secrets::SecretStore& store, UserVerifier& verifier, bool enabled,
                                       std::uint32_t idle_minutes, std::optional<SecretString> passphrase);

// `app_lock_unlock` (state "store"; argument "passphrase" optional): the verifier's answer (JSON true
// or false) while the lock is on and a verifier is available; true without a prompt otherwise. An
// error is the verifier's text. The passphrase plays no part and is wiped.
Result<Json> app_lock_unlock(secrets::SecretStore& store, UserVerifier& verifier,
                             std::optional<SecretString> passphrase);

}  // namespace velmo::app_lock
