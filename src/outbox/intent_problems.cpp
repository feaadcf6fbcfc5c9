/*
 * Keeps failed actions with the reason and time of failure, in a table keyed by op id. A problem
 * embeds a whole Intent, so reading, checking and writing that part is left to the intent
 * functions, and this code adds the reason and failure time around it. Put validates before it
 * asks for a connection, and list streams rows into a JSON array without building values in
 * between.
 */
#include "outbox/intent_problems.hpp"

#include <array>

#include "base/record_reader.hpp"
#include "cache/connection.hpp"
#include "outbox/ordered_job.hpp"

namespace velmo::outbox {
namespace {

// Positions used by read_intent_problem, and the order of the array form.
constexpr std::array<std::string_view, 3> kProblemMembers = {"intent", "reason", "failedAt"};

// The reason comes before created_at here but after it in kListProblems, so the parameter numbers
// of this statement do not match the column numbers of that one.
constexpr std::string_view kPutProblem =
    "INSERT OR REPLACE INTO intent_problems (op_id, type, entity_id, as_of, payload, reason, created_at, failed_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// The first six columns must keep this order, because write_intent_from_row reads them by number;
// the reason and failure time follow as 6 and 7. Rows with equal failed_at come in no fixed order.
constexpr std::string_view kListProblems =
    "SELECT op_id, type, entity_id, as_of, payload, created_at, reason, failed_at\n"
    "                 FROM intent_problems ORDER BY failed_at DESC";
constexpr std::string_view kDeleteProblem = "DELETE FROM intent_problems WHERE op_id = ?1";

// The problem of the current row of the list, columns 0 to 5 its intent, as its JSON object.
Result<void> write_problem_from_row(JsonWriter& out, cache::Statement& row) {
  out.begin_object().key("intent");
  // The nested object is complete before the outer one goes on. An error here leaves the outer
  // object open, so the caller has to drop the writer.
  VELMO_TRY(write_intent_from_row(out, row));
  const auto reason = VELMO_TRY(row.column_text_view(6));
  const auto failed_at = VELMO_TRY(row.column_int64(7));
  out.key("reason").string(reason).key("failedAt").integer(failed_at).end_object();
  return {};
}

}  // namespace

Result<IntentProblem> read_intent_problem(const Json& json) {
  const auto record = VELMO_TRY(RecordReader::open(json, kProblemMembers, kProblemMembers.size(), "a problem"));
  IntentProblem problem;
  const Json* intent = VELMO_TRY(record.any(0));
  // Not passed through VELMO_TRY, so that the message can first say which member held the bad
  // intent.
  auto read = read_intent(*intent);
  if (!read.ok()) return Error{"`intent`: " + read.error().message};
  problem.intent = read.release_value();
  problem.reason = VELMO_TRY(record.text(1));
  problem.failed_at = VELMO_TRY(record.integer(2));
  return problem;
}

Result<OrderedJson> outbox_problem_put(cache::Caches& caches, std::string_view account_id,
                                       const IntentProblem& problem) {
  // Validates the intent and also serializes its payload once; the lambda binds that text as
  // parameter 5, and no payload is bound as NULL.
  const auto payload = VELMO_TRY(checked_payload_text(problem.intent));
  if (problem.reason.empty() || problem.reason.size() > kMaxReasonBytes) return Error{"invalid reason"};

  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    const Intent& intent = problem.intent;
    auto statement = VELMO_TRY(connection.prepare(kPutProblem));
    VELMO_TRY(statement.bind_text(1, intent.op_id));
    VELMO_TRY(statement.bind_text(2, intent.type));
    VELMO_TRY(statement.bind_text(3, intent.entity_id));
    VELMO_TRY(statement.bind_optional_int64(4, intent.as_of));
    VELMO_TRY(statement.bind_optional_text(5, payload));
    VELMO_TRY(statement.bind_text(6, problem.reason));
    VELMO_TRY(statement.bind_int64(7, intent.created_at));
    VELMO_TRY(statement.bind_int64(8, problem.failed_at));
    VELMO_TRY(statement.run());
    return OrderedJson(nullptr);
  });
}

Result<JsonText> outbox_problem_list(cache::Caches& caches, std::string_view account_id) {
  return run_ordered(caches, account_id, [](cache::Connection& connection) -> Result<JsonText> {
    auto statement = VELMO_TRY(connection.prepare(kListProblems));
    // The writer is local to the job, so an error on any row discards the partly written array.
    // With no rows the answer is an empty array.
    JsonWriter problems;
    problems.begin_array();
    while (VELMO_TRY(statement.step())) VELMO_TRY(write_problem_from_row(problems, statement));
    return std::move(problems.end_array()).finish();
  });
}

Result<OrderedJson> outbox_problem_delete(cache::Caches& caches, std::string_view account_id, std::string_view op_id) {
  // The op id is not validated: one that matches no row deletes nothing and still answers null.
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto statement = VELMO_TRY(connection.prepare(kDeleteProblem));
    VELMO_TRY(statement.bind_text(1, op_id));
    VELMO_TRY(statement.run());
    return OrderedJson(nullptr);
  });
}

}  // namespace velmo::outbox
