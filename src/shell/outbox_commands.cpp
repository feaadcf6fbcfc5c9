// The outbox's commands: queued sends, intents and their problems. Each names its account first;
// every routine blocks on the account database and runs on the pool.
#include "outbox/intent_problems.hpp"
#include "outbox/intents.hpp"
#include "outbox/sends.hpp"
#include "shell/account_commands.hpp"

namespace velmo::shell {
namespace {

struct SendPut {
  std::string account;
  outbox::NewSend send;
};
// The account is read first and VELMO_TRY returns at the first failure, so a call with both
// arguments bad is answered with the accountId error alone.
Result<SendPut> read_send_put(CommandArgs& args) {
  SendPut call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.send = VELMO_TRY(args.record("send", outbox::read_new_send));
  return call;
}
Result<OrderedJson> outbox_send_put(SendPut& call, CommandEnv& env) {
  return outbox::outbox_send_put(caches_of(env), call.account, call.send);
}

// Not outbox::SendUpdate, which is the type of the update member: this one adds the account and
// the operation the change applies to.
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
  // account and op_id are both strings, so swapping them would still compile.
  return outbox::outbox_send_update(caches_of(env), call.account, call.op_id, call.update);
}

struct IntentsSave {
  std::string account;
  std::vector<outbox::Intent> intents;
};
Result<IntentsSave> read_intents_save(CommandArgs& args) {
  IntentsSave call;
  call.account = VELMO_TRY(args.text("accountId"));
  // The argument is handed whole to outbox::read_intents; an error from it fails the decoding, so
  // no partly read list reaches the save.
  call.intents = VELMO_TRY(args.record("intents", outbox::read_intents));
  return call;
}
Result<OrderedJson> outbox_intents_save(IntentsSave& call, CommandEnv& env) {
  return outbox::outbox_intents_save(caches_of(env), call.account, call.intents);
}

struct IntentState {
  std::string account;
  std::string op_id;
  // Neither flag has an initial value. The reader sets both before it returns a call, and on an
  // earlier failure the unfinished object is discarded.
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
  // cancel and attempt are adjacent bools, so an accidental swap would compile and exchange their
  // meaning.
  return outbox::outbox_intent_state(caches_of(env), call.account, call.op_id, call.cancel, call.attempt);
}

struct ProblemPut {
  std::string account;
  outbox::IntentProblem problem;
};
Result<ProblemPut> read_problem_put(CommandArgs& args) {
  ProblemPut call;
  call.account = VELMO_TRY(args.text("accountId"));
  // An error from outbox::read_intent_problem is answered under the key problem, with the reader's
  // text as the reason, and the account already read is discarded with the call.
  call.problem = VELMO_TRY(args.record("problem", outbox::read_intent_problem));
  return call;
}
Result<OrderedJson> outbox_problem_put(ProblemPut& call, CommandEnv& env) {
  return outbox::outbox_problem_put(caches_of(env), call.account, call.problem);
}

}  // namespace

// Entries made with for_account or for_operation have no routine above: the wrapper takes the
// outbox function as its template argument. Each name must already be in kCommands, with the kind
// its routine has, or HandlerTable::add fails its check.
void add_outbox_commands(HandlerTable& table) {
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
