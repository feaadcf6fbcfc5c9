#pragma once

#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cache/caches.hpp"
#include "outbox/intent.hpp"

namespace velmo::outbox {

inline constexpr std::size_t kMaxQueuedIntents = 5000;

// Command `outbox_intents_save`: replaces the account's whole queue with `intents`, in their order,
// and drops the states of op ids no longer queued, in one transaction; null. More than 5000 intents
// is "too many queued actions" and a malformed one "invalid intent", both before the account is
// looked up. A duplicate op id fails with the database's text and leaves the old queue. Blocks.
Result<OrderedJson> outbox_intents_save(cache::Caches& caches, std::string_view account_id,
                                        const std::vector<Intent>& intents);

// Command `outbox_intents_load`: the account's queue in saved order. A stored value of the wrong
// storage class fails the whole load; a payload that no longer parses is null. Written as text.
// Blocks.
Result<JsonText> outbox_intents_load(cache::Caches& caches, std::string_view account_id);

// Command `outbox_intent_state`: records a cancel (never taken back) and/or one more attempt, then
// answers {"cancelled": bool, "attempts": integer}. Both false records nothing. A malformed op id
// is "invalid intent" before the account is looked up. Blocks.
Result<OrderedJson> outbox_intent_state(cache::Caches& caches, std::string_view account_id, std::string_view op_id,
                                        bool cancel, bool attempt);

}  // namespace velmo::outbox
