#include "runtime/runtime.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>

#include "base/result.hpp"

namespace {

namespace asio = boost::asio;
using velmo::Error;
using velmo::Result;
using velmo::runtime::on_pool;

// What a job answered, as "ok:<value>" or "err:<message>", and whether the caller came back on its
// own executor.
struct Outcome {
  std::string answer;
  bool at_home = false;
};

template <class Job, class... OnThrow>
Outcome run_on_pool(Job job, OnThrow... on_throw) {
  velmo::runtime::Runtime runtime(1, 1);
  auto home = runtime.io().get_executor();
  auto done = asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<Outcome> {
        auto result = co_await on_pool(runtime.blocking_pool(), job, on_throw...);
        Outcome outcome;
        outcome.at_home = home.running_in_this_thread();
        outcome.answer = result.ok() ? "ok:" + std::to_string(result.value()) : "err:" + result.error().message;
        co_return outcome;
      },
      asio::use_future);
  return done.get();
}

TEST(OnPool, AnswersTheJobOrItsThrowAndResumesTheCallerAtHome) {
  const auto answered = run_on_pool([]() -> Result<int> { return 7; });
  EXPECT_EQ(answered.answer, "ok:7");
  EXPECT_TRUE(answered.at_home);

  // A throw is a bug: it stops on the pool, never unwinds into the caller on a pool thread.
  const auto thrown = run_on_pool([]() -> Result<int> { throw std::runtime_error("secret detail"); });
  EXPECT_EQ(thrown.answer, "err:internal error");
  EXPECT_TRUE(thrown.at_home);

  const auto named = run_on_pool([]() -> Result<int> { throw 1; }, [] { return Error{"the job failed"}; });
  EXPECT_EQ(named.answer, "err:the job failed");
  EXPECT_TRUE(named.at_home);
}

}  // namespace
