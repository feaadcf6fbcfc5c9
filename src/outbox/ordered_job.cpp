/*
 * Carries a typed answer out of `cache::run_on_account_cache`, whose callback can only return a
 * `Json`: the work's answer is kept in a local optional and a null goes back in its place.
 */
#include "outbox/ordered_job.hpp"

#include <optional>

#include "cache/account_cache.hpp"

namespace velmo::outbox {
namespace {

template <class Answer, class Work>
Result<Answer> run_work(cache::Caches& caches, std::string_view account_id, const Work& work) {
  std::optional<Answer> answer;
  auto done = cache::run_on_account_cache(caches, account_id, [&](cache::Connection& connection) -> Result<Json> {
    answer.emplace(VELMO_TRY(work(connection)));
    return Json(nullptr);
  });
  if (!done.ok()) return done.release_error();
  // Relies on `done` being ok only after the callback has set `answer`.
  return std::move(*answer);
}

}  // namespace

Result<OrderedJson> run_ordered(cache::Caches& caches, std::string_view account_id, const OrderedWork& work) {
  return run_work<OrderedJson>(caches, account_id, work);
}

Result<JsonText> run_ordered(cache::Caches& caches, std::string_view account_id, const TextWork& work) {
  return run_work<JsonText>(caches, account_id, work);
}

}  // namespace velmo::outbox
