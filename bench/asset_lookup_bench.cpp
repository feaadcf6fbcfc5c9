// Asset lookup in the main table, per kind of file: the start page, the largest script and the
// style sheet (found by role, so the figures also hold for a real interface build), and a miss.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "config/context.hpp"

namespace {

const velmo::config::AssetTable& table() {
  return velmo::config::main_asset_table();
}

std::string largest_with_suffix(std::string_view suffix) {
  std::string best;
  std::size_t best_size = 0;
  for (const auto key : table().keys()) {
    if (!key.ends_with(suffix)) continue;
    const std::size_t size = table().get(key)->size();
    if (best.empty() || size > best_size) best = key, best_size = size;
  }
  return best;
}

void lookup(benchmark::State& state, const std::string& key) {
  if (key.empty()) {
    state.SkipWithError("no such file in the table");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = table().get(key);
    bytes += file ? file->size() : 0;
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(key);
}

void BM_StartPage(benchmark::State& state) {
  lookup(state, "/index.html");
}
void BM_LargestScript(benchmark::State& state) {
  lookup(state, largest_with_suffix(".js"));
}
void BM_StyleSheet(benchmark::State& state) {
  lookup(state, largest_with_suffix(".css"));
}

void BM_MissingKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(table().get("/assets/missing-0000.js"));
}

BENCHMARK(BM_StartPage);
BENCHMARK(BM_LargestScript);
BENCHMARK(BM_StyleSheet);
BENCHMARK(BM_MissingKey);

}  // namespace
