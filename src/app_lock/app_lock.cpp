/*
 * Turns one small JSON record in the secret store into the answers of the three lock commands.
 * Each command asks whether the verifier is available and then loads the record, so an answer
 * combines what the system can do now with what was saved. Loading folds every failure into a
 * default record with the lock off. Only configure writes, storing the whole record again after
 * changing the loaded copy.
 */
#include "app_lock/app_lock.hpp"

#include "secrets/account_index.hpp"
#include "secrets/secret_store.hpp"

namespace velmo::app_lock {
namespace {

constexpr std::uint32_t kDefaultIdleMinutes = 5;

bool in_idle_set(std::uint32_t minutes) {
  return minutes == 1 || minutes == 5 || minutes == 15 || minutes == 30 || minutes == 60;
}

// Negative numbers and fractions are not unsigned and give nothing. 4294967296 is one above the
// limit and is refused too, where a bare cast would wrap it to 0.
std::optional<std::uint32_t> as_u32(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Fills one field from its JSON value; false when the value has the wrong type.
bool read_field(Saved& saved, int index, const Json& value) {
  // The index is the position in the array form and in kFields, so these orders must change
  // together.
  switch (index) {
    case 0:
      if (!value.is_boolean()) return false;
      saved.enabled = value.get<bool>();
      return true;
    case 1: {
      const auto minutes = as_u32(value);
      if (!minutes) return false;
      saved.idle_minutes = *minutes;
      return true;
    }
    default:
      if (value.is_null()) return true;
      if (!value.is_string()) return false;
      saved.verifier = value.get<std::string>();
      return true;
  }
}

OrderedJson status_json(bool method_available, bool enabled, std::uint32_t idle_minutes) {
  OrderedJson status = OrderedJson::object();
  status["method"] = method_available ? OrderedJson("windows-hello") : OrderedJson(nullptr);
  // Only the answer is masked: the stored choice stays on and shows again once a verifier is back.
  status["enabled"] = enabled && method_available;
  status["idleMinutes"] = in_idle_set(idle_minutes) ? idle_minutes : kDefaultIdleMinutes;
  return status;
}

}  // namespace

std::string render_saved(const Saved& saved) {
  OrderedJson record = OrderedJson::object();
  record["enabled"] = saved.enabled;
  record["idleMinutes"] = saved.idle_minutes;
  record["verifier"] = saved.verifier ? OrderedJson(*saved.verifier) : OrderedJson(nullptr);
  return to_compact_json(record);
}

std::optional<Saved> parse_saved(std::string_view text) {
  const auto parsed = parse_json_record(text, 1, {"enabled", "idleMinutes", "verifier"});
  if (!parsed) return std::nullopt;
  Saved saved;
  if (parsed->is_object()) {
    constexpr const char* kFields[] = {"enabled", "idleMinutes", "verifier"};
    for (int index = 0; index < 3; ++index) {
      const auto found = parsed->find(kFields[index]);
      // A missing key keeps its default, but one value of a wrong type rejects the whole record.
      if (found != parsed->end() && !read_field(saved, index, *found)) return std::nullopt;
    }
    return saved;
  }
  if (parsed->is_array()) {
    // A shorter array leaves the later fields at their defaults: [true,15] gives on, 15 minutes
    // and no verifier.
    if (parsed->size() > 3) return std::nullopt;
    for (std::size_t index = 0; index < parsed->size(); ++index)
      if (!read_field(saved, static_cast<int>(index), (*parsed)[index])) return std::nullopt;
    return saved;
  }
  return std::nullopt;
}

Saved load_app_lock(secrets::SecretStore& store) {
  auto backend = secrets::secret_storage_handle(store);
  if (!backend.ok()) return {};
  auto text = backend.value()->get(secrets::kAppLockKey);
  if (!text.ok() || !text.value()) return {};
  return parse_saved(text.value()->view()).value_or(Saved{});
}

Result<void> check_idle_minutes(std::uint32_t idle_minutes) {
  if (!in_idle_set(idle_minutes)) return Error{"invalid idle time"};
  return {};
}

Result<OrderedJson> app_lock_status(secrets::SecretStore& store, UserVerifier& verifier) {
  const bool method = verifier.available();
  const Saved saved = load_app_lock(store);
  return status_json(method, saved.enabled, saved.idle_minutes);
}

Result<OrderedJson> app_lock_configure(secrets::SecretStore& store, UserVerifier& verifier, bool enabled,
                                       std::uint32_t idle_minutes, std::optional<SecretString> passphrase) {
  (void)passphrase;  // wiped when it goes out of scope
  VELMO_TRY(check_idle_minutes(idle_minutes));
  const bool method = verifier.available();
  Saved saved = load_app_lock(store);
  saved.idle_minutes = idle_minutes;
  // Only the step from off to on needs a confirmation. A request that keeps the lock on passes
  // even with no verifier available and still saves the new idle time.
  if (enabled && !saved.enabled) {
    if (!method) return Error{"unavailable"};
    const bool confirmed = VELMO_TRY(verifier.verify());
    if (!confirmed) return Error{"cancelled"};
    saved.enabled = true;
  } else if (!enabled) {
    saved.enabled = false;
    saved.verifier.reset();
  }
  // load_app_lock hides a store that is not ready behind the default record, so that state
  // surfaces here, after any prompt.
  auto backend = secrets::secret_storage_handle(store);
  if (!backend.ok()) return Error{"not-ready"};
  VELMO_TRY(backend.value()->set(secrets::kAppLockKey, render_saved(saved)));
  return status_json(method, saved.enabled, saved.idle_minutes);
}

Result<Json> app_lock_unlock(secrets::SecretStore& store, UserVerifier& verifier,
                             std::optional<SecretString> passphrase) {
  (void)passphrase;  // wiped when it goes out of scope
  const bool method = verifier.available();
  const Saved saved = load_app_lock(store);
  if (!method || !saved.enabled) return Json(true);
  // A verifier error is returned as an error, which keeps it apart from a refusal, answered as
  // false.
  const bool confirmed = VELMO_TRY(verifier.verify());
  return Json(confirmed);
}

}  // namespace velmo::app_lock
