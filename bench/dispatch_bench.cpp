// The native cost of one command call: matching the name, decoding, running an immediate routine
// and answering.
#include <benchmark/benchmark.h>

#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"
#include "support/command_env.hpp"

namespace {

// Takes the answer by value and drops it; DoNotOptimize keeps the compiler from removing the work
// that built it.
class DropAnswer final : public velmo::shell::Responder {
 public:
  void resolve(std::string text) override { benchmark::DoNotOptimize(text); }
  void reject(velmo::Json error) override { benchmark::DoNotOptimize(error); }
};

void BM_MatchCommand(benchmark::State& state) {
  const std::string_view names[] = {"get_token", "outbox_problem_delete", "cache_queries_save", "not_a_command"};
  for (auto _ : state)
    for (auto name : names) benchmark::DoNotOptimize(velmo::shell::match_command(name));
  // One iteration matches four names, so the rate is per name and has to change with the length of
  // the list.
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_MatchCommand);

void BM_ImmediateCommand(benchmark::State& state) {
  velmo::testing::TestCommandEnv test_env;
  auto answer = std::make_shared<DropAnswer>();
  for (auto _ : state) {
    // invoke_handler takes the call by move, so each iteration builds a new one and that cost is
    // timed too; the responder is shared by all calls.
    velmo::shell::Invocation call{"get_close_to_tray", velmo::Json::object(), answer};
    benchmark::DoNotOptimize(velmo::shell::invoke_handler(std::move(call), test_env.env));
  }
}
BENCHMARK(BM_ImmediateCommand);

}  // namespace
