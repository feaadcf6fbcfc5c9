#include "secrets/keyring_backend.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "base/gobject_ptr.hpp"

namespace velmo::secrets {
namespace {

using ContextPtr = GOwned<GMainContext, g_main_context_unref>;
using SourcePtr = GOwned<GSource, g_source_unref>;
using HashTablePtr = GOwned<GHashTable, g_hash_table_unref>;
using SecretValuePtr = GOwned<SecretValue, secret_value_unref>;

void free_item_list(GList* list) noexcept { g_list_free_full(list, g_object_unref); }
using ItemList = GOwned<GList, free_item_list>;

constexpr const char* kTimedOut = "the Secret Service did not answer in time";

// Runs asynchronous libsecret calls one after another on a private main context, all under one
// deadline: when it passes, the shared cancellable is cancelled, and a call that ignores the
// cancellation is abandoned after a second period. The synchronous libsecret calls take no
// deadline, hence this.
class DeadlineLoop {
 public:
  explicit DeadlineLoop(std::chrono::milliseconds timeout)
      : m_context(g_main_context_new()), m_cancellable(g_cancellable_new()) {
    g_main_context_push_thread_default(m_context.get());
    const auto ms = timeout.count() < 1 ? 1u : static_cast<guint>(timeout.count());
    m_timer.reset(g_timeout_source_new(ms));
    g_source_set_callback(m_timer.get(), &DeadlineLoop::on_deadline, this, nullptr);
    g_source_attach(m_timer.get(), m_context.get());
  }
  ~DeadlineLoop() {
    g_source_destroy(m_timer.get());
    m_timer.reset();
    // Finish what completed calls left queued, so nothing of ours runs later on a dead context.
    if (!m_abandoned)
      while (g_main_context_pending(m_context.get())) g_main_context_iteration(m_context.get(), FALSE);
    g_main_context_pop_thread_default(m_context.get());
  }
  DeadlineLoop(const DeadlineLoop&) = delete;
  DeadlineLoop& operator=(const DeadlineLoop&) = delete;

  GCancellable* cancellable() const { return m_cancellable.get(); }
  bool expired() const { return m_fired > 0; }

  // Starts a call with `start(callback, user_data)` and iterates until it completes. Answers its
  // result, or nothing when the call was abandoned.
  template <class Start>
  GObjectPtr<GAsyncResult> run(Start&& start) {
    // On the heap: an abandoned call may still hold the pointer, so that slot is left behind.
    auto slot = std::make_unique<GAsyncResult*>(nullptr);
    start(&DeadlineLoop::on_ready, slot.get());
    while (*slot == nullptr && !m_abandoned) g_main_context_iteration(m_context.get(), TRUE);
    if (*slot == nullptr) {
      (void)slot.release();
      return nullptr;
    }
    return GObjectPtr<GAsyncResult>(*slot);
  }

 private:
  static void on_ready(GObject*, GAsyncResult* result, gpointer user) noexcept {
    *static_cast<GAsyncResult**>(user) = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean on_deadline(gpointer user) noexcept {
    auto* self = static_cast<DeadlineLoop*>(user);
    if (++self->m_fired == 1) {
      g_cancellable_cancel(self->m_cancellable.get());
      return G_SOURCE_CONTINUE;
    }
    self->m_abandoned = true;
    return G_SOURCE_REMOVE;
  }

  // Released in the reverse order: the timer (already gone), the cancellable, the context.
  ContextPtr m_context;
  GObjectPtr<GCancellable> m_cancellable;
  SourcePtr m_timer;
  int m_fired = 0;
  bool m_abandoned = false;
};

Error client_error(const DeadlineLoop& loop, const GError* error, std::string_view fallback) {
  if (loop.expired()) return Error{kTimedOut};
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') return Error{error->message};
  return Error{std::string(fallback)};
}

class KeyringBackend final : public SecretBackend {
 public:
  explicit KeyringBackend(KeyringSettings settings) : m_settings(std::move(settings)) {
    m_schema.name = m_settings.app_id.c_str();
    m_schema.flags = SECRET_SCHEMA_NONE;
    m_schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    m_schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    m_schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  KeyringBackend(const KeyringBackend&) = delete;  // the schema points into the settings
  KeyringBackend& operator=(const KeyringBackend&) = delete;

  Result<std::optional<SecretString>> get(std::string_view key) override {
    DeadlineLoop loop(m_settings.timeout);
    auto service = VELMO_TRY(open(loop));
    auto items = VELMO_TRY(search(loop, service.get(), key, SECRET_SEARCH_LOAD_SECRETS));
    if (items == nullptr) return std::optional<SecretString>{};
    auto* item = SECRET_ITEM(items->data);
    SecretValuePtr value(secret_item_get_secret(item));
    if (value == nullptr) return Error{"the Secret Service gave no secret"};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<SecretString>(SecretString(bytes, length));
  }

  Result<void> set(std::string_view key, std::string_view value) override {
    DeadlineLoop loop(m_settings.timeout);
    auto service = VELMO_TRY(open(loop));
    const std::string user(key);
    auto attributes = attributes_for(user);
    // secret_value_new copies into memory that libsecret wipes when it lets go.
    SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label = m_settings.app_id + ": " + user;
    auto result = loop.run([&](GAsyncReadyCallback ready, gpointer data) {
      secret_service_store(service.get(), &m_schema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                           secret.get(), loop.cancellable(), ready, data);
    });
    if (result == nullptr) return Error{kTimedOut};
    GError* raw = nullptr;
    const bool stored = secret_service_store_finish(service.get(), result.get(), &raw);
    GErrorPtr error(raw);
    if (!stored) return client_error(loop, error.get(), "the Secret Service did not store the secret");
    return {};
  }

  Result<void> remove(std::string_view key) override {
    DeadlineLoop loop(m_settings.timeout);
    auto service = VELMO_TRY(open(loop));
    auto items = VELMO_TRY(search(loop, service.get(), key, SECRET_SEARCH_NONE));
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = SECRET_ITEM(node->data);
      auto result = loop.run(
          [&](GAsyncReadyCallback ready, gpointer data) { secret_item_delete(item, loop.cancellable(), ready, data); });
      if (result == nullptr) return Error{kTimedOut};
      GError* raw = nullptr;
      const bool deleted = secret_item_delete_finish(item, result.get(), &raw);
      GErrorPtr error(raw);
      if (!deleted) return client_error(loop, error.get(), "the Secret Service did not delete the secret");
    }
    return {};
  }

 private:
  HashTablePtr attributes_for(const std::string& user) const {
    // Borrows the texts: they outlive the table, which lives for one call.
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(m_settings.app_id.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
  }

  Result<GObjectPtr<SecretService>> open(DeadlineLoop& loop) const {
    // A proxy of its own per call rather than libsecret's shared one: the shared proxy stays bound
    // to the main context of the thread that made it, and these calls run on any pool thread.
    auto result = loop.run([&](GAsyncReadyCallback ready, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, loop.cancellable(), ready, data);
    });
    if (result == nullptr) return Error{kTimedOut};
    GError* raw = nullptr;
    GObjectPtr<SecretService> service(secret_service_open_finish(result.get(), &raw));
    GErrorPtr error(raw);
    if (service == nullptr) return client_error(loop, error.get(), "the Secret Service cannot be reached");
    return service;
  }

  // Every item under `key`, or nothing. A locked item is an error: it may hold the value, so the
  // key must not look absent (an absent database key makes the mail store drop the database).
  // Never unlocks, so no prompt opens.
  Result<ItemList> search(DeadlineLoop& loop, SecretService* service, std::string_view key,
                          SecretSearchFlags extra) const {
    const std::string user(key);
    auto attributes = attributes_for(user);
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra);
    auto result = loop.run([&](GAsyncReadyCallback ready, gpointer data) {
      secret_service_search(service, &m_schema, attributes.get(), flags, loop.cancellable(), ready, data);
    });
    if (result == nullptr) return Error{kTimedOut};
    GError* raw = nullptr;
    ItemList items(secret_service_search_finish(service, result.get(), &raw));
    GErrorPtr error(raw);
    if (error != nullptr) return client_error(loop, error.get(), "the Secret Service search failed");
    for (GList* node = items.get(); node != nullptr; node = node->next)
      if (secret_item_get_locked(SECRET_ITEM(node->data))) return Error{"the keyring is locked"};
    return items;
  }

  KeyringSettings m_settings;
  SecretSchema m_schema{};  // names point into m_settings
};

}  // namespace

Result<std::shared_ptr<SecretBackend>> keyring_backend(KeyringSettings settings) {
  auto backend = std::make_shared<KeyringBackend>(std::move(settings));
  auto probe = backend->get("probe");
  if (!probe.ok()) return probe.release_error();
  return std::shared_ptr<SecretBackend>(std::move(backend));
}

}  // namespace velmo::secrets
