#pragma once

// What the commands of the account databases share: the caches, and the decoders and adapters of
// the commands that take only the account or one queued operation of it.

#include "cache/caches.hpp"
#include "shell/command.hpp"

namespace velmo::shell {

inline cache::Caches& caches_of(CommandEnv& env) {
  return env.state<cache::Caches>();
}

// The commands that take only the account.
struct Account {
  std::string account;
};
inline Result<Account> read_account(CommandArgs& args) {
  Account call;
  call.account = VELMO_TRY(args.text("accountId"));
  return call;
}

// The commands that name one queued operation of the account.
struct Operation {
  std::string account;
  std::string op_id;
};
inline Result<Operation> read_operation(CommandArgs& args) {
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

}  // namespace velmo::shell
