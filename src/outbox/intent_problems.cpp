#include "outbox/intent_problems.hpp"

#include <array>

#include "base/record_reader.hpp"
#include "cache/connection.hpp"
#include "outbox/ordered_job.hpp"

namespace velmo::outbox {
namespace {

constexpr std::array<std::string_view, 3> kProblemMembers = {"intent", "reason", "failedAt"};

constexpr std::string_view kPutProblem =
    "INSERT OR REPLACE INTO intent_problems (op_id, type, entity_id, as_of, payload, reason, created_at, failed_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kListProblems =
    "SELECT op_id, type, entity_id, as_of, payload, created_at, reason, failed_at\n"
    "                 FROM intent_problems ORDER BY failed_at DESC";
constexpr std::string_view kDeleteProblem = "DELETE FROM intent_problems WHERE op_id = ?1";

Result<IntentProblem> problem_from_row(cache::Statement& row) {
  IntentProblem problem;
  problem.intent = VELMO_TRY(intent_from_row(row));
  problem.reason = VELMO_TRY(row.column_text(6));
  problem.failed_at = VELMO_TRY(row.column_int64(7));
  return problem;
}

}  // namespace

Result<IntentProblem> read_intent_problem(const Json& json) {
  const auto record = VELMO_TRY(RecordReader::open(json, kProblemMembers, kProblemMembers.size(), "a problem"));
  IntentProblem problem;
  const Json* intent = VELMO_TRY(record.any(0));
  auto read = read_intent(*intent);
  if (!read.ok()) return Error{"`intent`: " + read.error().message};
  problem.intent = read.release_value();
  problem.reason = VELMO_TRY(record.text(1));
  problem.failed_at = VELMO_TRY(record.integer(2));
  return problem;
}

Result<OrderedJson> outbox_problem_put(cache::Caches& caches, std::string_view account_id,
                                       const IntentProblem& problem) {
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

Result<OrderedJson> outbox_problem_list(cache::Caches& caches, std::string_view account_id) {
  return run_ordered(caches, account_id, [](cache::Connection& connection) -> Result<OrderedJson> {
    auto statement = VELMO_TRY(connection.prepare(kListProblems));
    OrderedJson problems = OrderedJson::array();
    while (VELMO_TRY(statement.step())) {
      const auto problem = VELMO_TRY(problem_from_row(statement));
      OrderedJson json = OrderedJson::object();
      json["intent"] = write_intent(problem.intent);
      json["reason"] = problem.reason;
      json["failedAt"] = problem.failed_at;
      problems.push_back(std::move(json));
    }
    return problems;
  });
}

Result<OrderedJson> outbox_problem_delete(cache::Caches& caches, std::string_view account_id, std::string_view op_id) {
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto statement = VELMO_TRY(connection.prepare(kDeleteProblem));
    VELMO_TRY(statement.bind_text(1, op_id));
    VELMO_TRY(statement.run());
    return OrderedJson(nullptr);
  });
}

}  // namespace velmo::outbox
