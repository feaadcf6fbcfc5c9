/*
 * Runs an outbox command's work on an account's cache and carries its ordered answer past a call
 * that returns plain Json.
 */
#include "outbox/ordered_job.hpp"

#include "cache/account_cache.hpp"

namespace velmo::outbox {

Result<OrderedJson> run_ordered(cache::Caches& caches, std::string_view account_id, const OrderedWork& work) {
  OrderedJson answer;
  auto done = cache::run_on_account_cache(caches, account_id, [&](cache::Connection& connection) -> Result<Json> {
    answer = VELMO_TRY(work(connection));
    // A placeholder; the real result is already in `answer`.
    return Json(nullptr);
  });
  if (!done.ok()) return done.release_error();
  return answer;
}

}  // namespace velmo::outbox
