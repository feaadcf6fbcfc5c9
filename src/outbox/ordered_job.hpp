#pragma once

#include <functional>
#include <string_view>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "cache/caches.hpp"
#include "cache/connection.hpp"

namespace velmo::outbox {

// The work of one outbox command, answering records whose members keep a fixed order, as a value
// or as text written without one.
using OrderedWork = std::function<Result<OrderedJson>(cache::Connection&)>;
using TextWork = std::function<Result<JsonText>(cache::Connection&)>;

// `cache::run_on_account_cache` for an OrderedWork or a TextWork: same lock, same "the account's
// cache is not open" and same answer for an exception. Blocks.
Result<OrderedJson> run_ordered(cache::Caches& caches, std::string_view account_id, const OrderedWork& work);
Result<JsonText> run_ordered(cache::Caches& caches, std::string_view account_id, const TextWork& work);

}  // namespace velmo::outbox
