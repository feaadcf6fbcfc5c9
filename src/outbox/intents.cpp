/*
 * Saves and loads an account's queue of actions, and tracks for each op id whether it was
 * cancelled and how often it was attempted. A save replaces the whole queue in one transaction and
 * then drops states whose action is no longer queued. The states live in their own table, so
 * rewriting the queue does not reset them for actions that stay in it.
 */
#include "outbox/intents.hpp"

#include "cache/connection.hpp"
#include "outbox/ordered_job.hpp"

namespace velmo::outbox {
namespace {

// Rows without an account are cleared by a save for whichever account comes first; kLoadQueue does
// not return them.
constexpr std::string_view kDeleteQueue = "DELETE FROM outbox WHERE account_id = ?1 OR account_id IS NULL";
constexpr std::string_view kInsertIntent =
    "INSERT INTO outbox (op_id, position, type, entity_id, as_of, payload, created_at, account_id)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kDropOrphanStates = "DELETE FROM intent_state WHERE op_id NOT IN (SELECT op_id FROM outbox)";
constexpr std::string_view kLoadQueue =
    "SELECT op_id, type, entity_id, as_of, payload, created_at FROM outbox\n"
    "                 WHERE account_id = ?1 ORDER BY position";
// Unqualified names are the stored row, and excluded is the new one. max() makes a cancellation
// permanent while the row exists, and attempts add up: stored (1, 2) with an attempt and no cancel
// becomes (1, 3).
constexpr std::string_view kRecordState =
    "INSERT INTO intent_state (op_id, cancelled, attempts) VALUES (?1, ?2, ?3)\n"
    "                     ON CONFLICT(op_id) DO UPDATE SET cancelled = max(cancelled, excluded.cancelled),\n"
    "                       attempts = attempts + excluded.attempts";
constexpr std::string_view kReadState = "SELECT cancelled, attempts FROM intent_state WHERE op_id = ?1";

}  // namespace

Result<OrderedJson> outbox_intents_save(cache::Caches& caches, std::string_view account_id,
                                        const std::vector<Intent>& intents) {
  if (intents.size() > kMaxQueuedIntents) return Error{"too many queued actions"};
  std::vector<std::optional<std::string>> payloads;
  payloads.reserve(intents.size());
  // Every intent is checked before the transaction begins, so one invalid intent leaves the stored
  // queue as it was. payloads[i] belongs to intents[i], which the insert loop relies on.
  for (const auto& intent : intents) payloads.push_back(VELMO_TRY(checked_payload_text(intent)));

  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto transaction = VELMO_TRY(cache::Transaction::begin(connection));
    {
      // The braces end this statement's life before the next step, so no statement of the save is
      // still alive at commit.
      auto statement = VELMO_TRY(connection.prepare(kDeleteQueue));
      VELMO_TRY(statement.bind_text(1, account_id));
      VELMO_TRY(statement.run());
    }
    // An empty list skips only the insert; the delete above has already emptied the queue.
    if (!intents.empty()) {
      auto statement = VELMO_TRY(connection.prepare(kInsertIntent));
      for (std::size_t i = 0; i < intents.size(); ++i) {
        const Intent& intent = intents[i];
        VELMO_TRY(statement.reset());
        VELMO_TRY(statement.bind_text(1, intent.op_id));
        // The list index becomes the position, 0 for the first intent, and loading sorts by it to
        // give back the same order.
        VELMO_TRY(statement.bind_int64(2, static_cast<std::int64_t>(i)));
        VELMO_TRY(statement.bind_text(3, intent.type));
        VELMO_TRY(statement.bind_text(4, intent.entity_id));
        VELMO_TRY(statement.bind_optional_int64(5, intent.as_of));
        VELMO_TRY(statement.bind_optional_text(6, payloads[i]));
        VELMO_TRY(statement.bind_int64(7, intent.created_at));
        VELMO_TRY(statement.bind_text(8, account_id));
        VELMO_TRY(statement.run());
      }
    }
    {
      // Has to run after the inserts. Between the delete and the inserts the queue is empty of
      // this account's actions, and their cancellations and attempt counts would be lost.
      auto statement = VELMO_TRY(connection.prepare(kDropOrphanStates));
      VELMO_TRY(statement.run());
    }
    VELMO_TRY(transaction.commit());
    return OrderedJson(nullptr);
  });
}

Result<JsonText> outbox_intents_load(cache::Caches& caches, std::string_view account_id) {
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<JsonText> {
    auto statement = VELMO_TRY(connection.prepare(kLoadQueue));
    VELMO_TRY(statement.bind_text(1, account_id));
    JsonWriter intents;
    intents.begin_array();
    while (VELMO_TRY(statement.step())) VELMO_TRY(write_intent_from_row(intents, statement));
    return std::move(intents.end_array()).finish();
  });
}

Result<OrderedJson> outbox_intent_state(cache::Caches& caches, std::string_view account_id, std::string_view op_id,
                                        bool cancel, bool attempt) {
  if (!is_valid_op_id(op_id)) return Error{std::string(kInvalidIntent)};
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    // With both flags false this is a pure read and creates no row.
    if (cancel || attempt) {
      auto statement = VELMO_TRY(connection.prepare(kRecordState));
      VELMO_TRY(statement.bind_text(1, op_id));
      VELMO_TRY(statement.bind_int64(2, cancel ? 1 : 0));
      VELMO_TRY(statement.bind_int64(3, attempt ? 1 : 0));
      VELMO_TRY(statement.run());
    }
    // The answer for an op id that has no state row.
    bool cancelled = false;
    std::int64_t attempts = 0;
    // Read after the write, so the answer includes this call's own change: a first attempt answers
    // 1.
    auto statement = VELMO_TRY(connection.prepare(kReadState));
    VELMO_TRY(statement.bind_text(1, op_id));
    if (VELMO_TRY(statement.step())) {
      // A cancelled value of the wrong type counts as not cancelled instead of failing the call,
      // whereas a bad attempts value does fail it.
      const auto flag = statement.column_optional_int64(0);
      cancelled = flag.ok() && flag.value() == std::optional<std::int64_t>(1);  // any other value: not cancelled
      attempts = VELMO_TRY(statement.column_int64(1));
    }
    OrderedJson state = OrderedJson::object();
    state["cancelled"] = cancelled;
    state["attempts"] = attempts;
    return state;
  });
}

}  // namespace velmo::outbox
