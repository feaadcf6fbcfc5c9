#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cache/caches.hpp"
#include "outbox/intent.hpp"

namespace velmo::outbox {

// A queued action that the interface gave up on, kept so the user can retry or discard it.
struct IntentProblem {
  Intent intent;
  std::string reason;
  std::int64_t failed_at = 0;
};

inline constexpr std::size_t kMaxReasonBytes = 256;

// Reads {"intent","reason","failedAt"} (other members ignored) or an array of exactly these three.
Result<IntentProblem> read_intent_problem(const Json& json);

// Command `outbox_problem_put`: records the problem, replacing one with the same op id; null.
// "invalid intent" (checked first) or "invalid reason" (1 to 256 bytes) before the account is
// looked up. Blocks.
Result<OrderedJson> outbox_problem_put(cache::Caches& caches, std::string_view account_id,
                                       const IntentProblem& problem);

// Command `outbox_problem_list`: every problem, latest failure first, as
// [{"intent","reason","failedAt"}], written as text. A stored value of the wrong storage class fails
// the list. Blocks.
Result<JsonText> outbox_problem_list(cache::Caches& caches, std::string_view account_id);

// Command `outbox_problem_delete`: removes the problem of `op_id` if there is one; null. Blocks.
Result<OrderedJson> outbox_problem_delete(cache::Caches& caches, std::string_view account_id, std::string_view op_id);

}  // namespace velmo::outbox
