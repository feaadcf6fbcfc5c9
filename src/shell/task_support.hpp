#pragma once

#include <utility>

#include "runtime/runtime.hpp"
#include "shell/dispatcher.hpp"

namespace velmo::shell {

// Runs `work` (a blocking job returning Result<Json> or Result<OrderedJson>) on the blocking pool
// and answers with its result.
template <class F>
boost::asio::awaitable<Result<OrderedJson>> on_blocking_pool(CommandEnv& env, F work) {
  auto result = co_await runtime::on_pool(env.runtime.blocking_pool(), std::move(work));
  if constexpr (std::is_same_v<decltype(result), Result<OrderedJson>>)
    co_return result;
  else
    co_return answer_of(std::move(result));
}

}  // namespace velmo::shell
