// The commands of the account databases: the query cache, the sync cursor, the outbox and the
// contacts. Each names its account first; every routine blocks on the database and runs on the pool.
#include "cache/account_cache.hpp"
#include "cache/query_cache.hpp"
#include "cache/sync_state.hpp"
#include "outbox/contacts.hpp"
#include "outbox/intent_problems.hpp"
#include "outbox/intents.hpp"
#include "outbox/sends.hpp"
#include "shell/command.hpp"

namespace velmo::shell {
namespace {

cache::Caches& caches_of(CommandEnv& env) {
  return env.state<cache::Caches>();
}

// The commands that take only the account.
struct Account {
  std::string account;
};
Result<Account> read_account(CommandArgs& args) {
  Account call;
  call.account = VELMO_TRY(args.text("accountId"));
  return call;
}

// The commands that name one queued operation of the account.
struct Operation {
  std::string account;
  std::string op_id;
};
Result<Operation> read_operation(CommandArgs& args) {
  Operation call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.op_id = VELMO_TRY(args.text("opId"));
  return call;
}

// Every routine that takes (caches, account) and nothing else.
template <auto Routine>
auto for_account(Account& call, CommandEnv& env) {
  return Routine(caches_of(env), call.account);
}

template <auto Routine>
auto for_operation(Operation& call, CommandEnv& env) {
  return Routine(caches_of(env), call.account, call.op_id);
}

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

struct Trim {
  std::string account;
  std::int64_t older_than;
  std::int64_t cap_bytes;
};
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

struct QueriesSave {
  std::string account;
  std::vector<cache::CachedQuery> put;
  std::vector<std::string> remove;
};
Result<QueriesSave> read_queries_save(CommandArgs& args) {
  QueriesSave call;
  call.account = VELMO_TRY(args.text("accountId"));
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
Result<ContactsPut> read_contacts_put(CommandArgs& args) {
  ContactsPut call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.contacts = VELMO_TRY(args.record("contacts", outbox::read_cached_contacts));
  return call;
}
Result<OrderedJson> cache_contacts_put(ContactsPut& call, CommandEnv& env) {
  return outbox::cache_contacts_put(caches_of(env), call.account, call.contacts);
}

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

struct SendPut {
  std::string account;
  outbox::NewSend send;
};
Result<SendPut> read_send_put(CommandArgs& args) {
  SendPut call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.send = VELMO_TRY(args.record("send", outbox::read_new_send));
  return call;
}
Result<OrderedJson> outbox_send_put(SendPut& call, CommandEnv& env) {
  return outbox::outbox_send_put(caches_of(env), call.account, call.send);
}

struct SendUpdate {
  std::string account;
  std::string op_id;
  outbox::SendUpdate update;
};
Result<SendUpdate> read_send_update(CommandArgs& args) {
  SendUpdate call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.op_id = VELMO_TRY(args.text("opId"));
  call.update = VELMO_TRY(args.record("update", outbox::read_send_update));
  return call;
}
Result<OrderedJson> outbox_send_update(SendUpdate& call, CommandEnv& env) {
  return outbox::outbox_send_update(caches_of(env), call.account, call.op_id, call.update);
}

struct IntentsSave {
  std::string account;
  std::vector<outbox::Intent> intents;
};
Result<IntentsSave> read_intents_save(CommandArgs& args) {
  IntentsSave call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.intents = VELMO_TRY(args.record("intents", outbox::read_intents));
  return call;
}
Result<OrderedJson> outbox_intents_save(IntentsSave& call, CommandEnv& env) {
  return outbox::outbox_intents_save(caches_of(env), call.account, call.intents);
}

struct IntentState {
  std::string account;
  std::string op_id;
  bool cancel;
  bool attempt;
};
Result<IntentState> read_intent_state(CommandArgs& args) {
  IntentState call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.op_id = VELMO_TRY(args.text("opId"));
  call.cancel = VELMO_TRY(args.boolean("cancel"));
  call.attempt = VELMO_TRY(args.boolean("attempt"));
  return call;
}
Result<OrderedJson> outbox_intent_state(IntentState& call, CommandEnv& env) {
  return outbox::outbox_intent_state(caches_of(env), call.account, call.op_id, call.cancel, call.attempt);
}

struct ProblemPut {
  std::string account;
  outbox::IntentProblem problem;
};
Result<ProblemPut> read_problem_put(CommandArgs& args) {
  ProblemPut call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.problem = VELMO_TRY(args.record("problem", outbox::read_intent_problem));
  return call;
}
Result<OrderedJson> outbox_problem_put(ProblemPut& call, CommandEnv& env) {
  return outbox::outbox_problem_put(caches_of(env), call.account, call.problem);
}

}  // namespace

void add_cache_commands(HandlerTable& table) {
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
  table.add("outbox_send_put", &on_pool<read_send_put, outbox_send_put>);
  table.add("outbox_send_list", &on_pool<read_account, for_account<&outbox::outbox_send_list>>);
  table.add("outbox_send_claim", &on_pool<read_operation, for_operation<&outbox::outbox_send_claim>>);
  table.add("outbox_send_update", &on_pool<read_send_update, outbox_send_update>);
  table.add("outbox_send_take", &on_pool<read_operation, for_operation<&outbox::outbox_send_take>>);
  table.add("outbox_send_recover", &on_pool<read_account, for_account<&outbox::outbox_send_recover>>);
  table.add("outbox_intents_load", &on_pool<read_account, for_account<&outbox::outbox_intents_load>>);
  table.add("outbox_intents_save", &on_pool<read_intents_save, outbox_intents_save>);
  table.add("outbox_intent_state", &on_pool<read_intent_state, outbox_intent_state>);
  table.add("outbox_problem_put", &on_pool<read_problem_put, outbox_problem_put>);
  table.add("outbox_problem_list", &on_pool<read_account, for_account<&outbox::outbox_problem_list>>);
  table.add("outbox_problem_delete", &on_pool<read_operation, for_operation<&outbox::outbox_problem_delete>>);
}

}  // namespace velmo::shell
