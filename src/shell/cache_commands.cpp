// The commands of the account databases: opening one, the query cache, the sync cursor and the
// contacts. Each names its account first; every routine blocks on the database and runs on the pool.
#include "cache/account_cache.hpp"
#include "cache/cache_key_source.hpp"
#include "cache/query_cache.hpp"
#include "cache/sync_state.hpp"
#include "outbox/contacts.hpp"
#include "secrets/account_index.hpp"
#include "secrets/secret_store.hpp"
#include "shell/account_commands.hpp"

namespace velmo::shell {
namespace {

// The database keys of the mail store live in the secret store.
class StoreKeys final : public cache::CacheKeySource {
 public:
  // Keeps a reference only, so the store must outlive this object.
  explicit StoreKeys(secrets::SecretStore& store) : m_store(store) {}
  // Fetches the backend and keeps it for the reads that follow. On failure m_backend stays as it
  // was, so a later read can try again.
  Result<void> ready() override {
    auto handle = secrets::secret_storage_handle(m_store);
    if (!handle.ok()) return handle.release_error();
    m_backend = handle.release_value();
    return {};
  }
  // A failure comes back as an error, while the optional inside a good result may be empty.
  // Callers must keep the two apart: an unreachable store does not mean that the account has no
  // key.
  Result<std::optional<SecretString>> read(std::string_view account_id) override {
    // Lets read work without an earlier ready(), and returns the error before a null backend could
    // be dereferenced.
    if (!m_backend) VELMO_TRY(ready());
    return m_backend->get(secrets::cache_key_key(account_id));
  }
  Result<void> store(std::string_view account_id, const SecretString& key) override {
    // Written through the store and not through m_backend, so it needs no ready() first. The entry
    // name comes from cache_key_key, as in read; if the two differed, a stored key would not be
    // found again.
    return secrets::store_account_secret(m_store, account_id, secrets::cache_key_key(account_id), key.view());
  }

 private:
  secrets::SecretStore& m_store;
  // Null until ready() has succeeded once.
  std::shared_ptr<secrets::SecretBackend> m_backend;
};

// Opens the account's database with its key from the secret store.
Result<Json> cache_open(Account& call, CommandEnv& env) {
  // Made anew for each open and gone when the routine returns, so no backend handle is carried
  // from one open to the next.
  StoreKeys keys(env.state<secrets::SecretStore>());
  return cache::cache_open(caches_of(env), keys, call.account);
}

// With the cursor 42 the routine gets 42; with null or no cursor it gets an empty optional, which
// is not the same as the cursor 0.
struct CursorSet {
  std::string account;
  std::optional<std::int64_t> cursor;  // absent and null both clear it
};
Result<CursorSet> read_cursor_set(CommandArgs& args) {
  CursorSet call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.cursor = VELMO_TRY(args.optional_i64("cursor"));
  return call;
}
Result<Json> cache_cursor_set(CursorSet& call, CommandEnv& env) {
  return cache::cache_cursor_set(caches_of(env), call.account, call.cursor);
}

// The two numbers have no initial value. That holds because read_trim fills both before it returns
// a Trim; a new way of making one must do the same.
struct Trim {
  std::string account;
  std::int64_t older_than;
  std::int64_t cap_bytes;
};
// Checks no range or relation between the two numbers itself: it passes on what the argument
// decoder accepts.
Result<Trim> read_trim(CommandArgs& args) {
  Trim call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.older_than = VELMO_TRY(args.i64("olderThan"));
  call.cap_bytes = VELMO_TRY(args.i64("capBytes"));
  return call;
}
Result<Json> cache_trim(Trim& call, CommandEnv& env) {
  return cache::cache_trim(caches_of(env), call.account, call.older_than, call.cap_bytes);
}

// Rows to write and names to remove travel in one call, so the cache routine sees both together.
// An entry present in both lists is not sorted out here.
struct QueriesSave {
  std::string account;
  std::vector<cache::CachedQuery> put;
  std::vector<std::string> remove;
};
Result<QueriesSave> read_queries_save(CommandArgs& args) {
  QueriesSave call;
  call.account = VELMO_TRY(args.text("accountId"));
  // The whole list is decoded before the routine runs, so a bad entry ends the call with nothing
  // written.
  call.put = VELMO_TRY(args.record("put", cache::read_cached_queries));
  call.remove = VELMO_TRY(args.text_list("remove"));
  return call;
}
Result<Json> cache_queries_save(QueriesSave& call, CommandEnv& env) {
  return cache::cache_queries_save(caches_of(env), call.account, call.put, call.remove);
}

struct ContactsPut {
  std::string account;
  std::vector<outbox::CachedContact> contacts;
};
// As with the queries, the contacts are decoded in full first, and an error in one leaves the
// database untouched.
Result<ContactsPut> read_contacts_put(CommandArgs& args) {
  ContactsPut call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.contacts = VELMO_TRY(args.record("contacts", outbox::read_cached_contacts));
  return call;
}
// The contact routines answer with OrderedJson, which keeps members in the order they were added.
Result<OrderedJson> cache_contacts_put(ContactsPut& call, CommandEnv& env) {
  return outbox::cache_contacts_put(caches_of(env), call.account, call.contacts);
}

// The limit is unsigned, so it cannot carry a negative count to the search. It is handed on as
// decoded, with no upper cap of its own here.
struct ContactsSearch {
  std::string account;
  std::string typed;
  std::uint32_t limit;
};
Result<ContactsSearch> read_contacts_search(CommandArgs& args) {
  ContactsSearch call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.typed = VELMO_TRY(args.text("typed"));
  call.limit = VELMO_TRY(args.u32("limit"));
  return call;
}
Result<OrderedJson> cache_contacts_search(ContactsSearch& call, CommandEnv& env) {
  return outbox::cache_contacts_search(caches_of(env), call.account, call.typed, call.limit);
}

struct ContactsDelete {
  std::string account;
  std::string address;
};
Result<ContactsDelete> read_contacts_delete(CommandArgs& args) {
  ContactsDelete call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.address = VELMO_TRY(args.text("address"));
  return call;
}
Result<OrderedJson> cache_contacts_delete(ContactsDelete& call, CommandEnv& env) {
  return outbox::cache_contacts_delete(caches_of(env), call.account, call.address);
}

}  // namespace

// Routines that need only the caches and the account are bound through for_account and have no
// wrapper above. cache_open shares their decoder but has its own routine, because it must also
// supply the key source. A new command that blocks on the database belongs on on_pool like these,
// or it would hold up the thread it runs on.
void add_cache_commands(HandlerTable& table) {
  table.add("cache_open", &on_pool<read_account, cache_open>);
  table.add("cache_close", &on_pool<read_account, for_account<&cache::cache_close>>);
  table.add("cache_cursor_get", &on_pool<read_account, for_account<&cache::cache_cursor_get>>);
  table.add("cache_cursor_set", &on_pool<read_cursor_set, cache_cursor_set>);
  table.add("cache_usage", &on_pool<read_account, for_account<&cache::cache_usage>>);
  table.add("cache_trim", &on_pool<read_trim, cache_trim>);
  table.add("cache_queries_load", &on_pool<read_account, for_account<&cache::cache_queries_load>>);
  table.add("cache_queries_save", &on_pool<read_queries_save, cache_queries_save>);
  table.add("cache_contacts_put", &on_pool<read_contacts_put, cache_contacts_put>);
  table.add("cache_contacts_search", &on_pool<read_contacts_search, cache_contacts_search>);
  table.add("cache_contacts_delete", &on_pool<read_contacts_delete, cache_contacts_delete>);
}

}  // namespace velmo::shell
