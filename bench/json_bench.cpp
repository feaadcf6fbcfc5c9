// parse_json (bounded depth) against nlohmann's own parse of the same text: an object of small
// objects, the shape of most service answers, at sizes where a cost per member would show.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"

namespace {

std::string object_of_objects(std::int64_t members) {
  std::string text = "{";
  for (std::int64_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"m" + std::to_string(i) + "\":{\"id\":" + std::to_string(i) + ",\"name\":\"member\"}";
  }
  return text + "}";
}

void bounded_parse(benchmark::State& state) {
  const std::string text = object_of_objects(state.range(0));
  for (auto _ : state) {
    auto value = velmo::parse_json(text);
    if (!value) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(bounded_parse)->Arg(1000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void plain_nlohmann_parse(benchmark::State& state) {
  const std::string text = object_of_objects(state.range(0));
  for (auto _ : state) {
    auto value = velmo::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(plain_nlohmann_parse)->Arg(1000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
