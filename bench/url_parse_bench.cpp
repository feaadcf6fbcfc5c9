// Parsing cost of the URLs the API proxy and the link handling see most. Counts heap allocations
// per parse with a replaced global operator new, so the one-allocation design stays visible.
#include <benchmark/benchmark.h>

#include "support/allocation_count.hpp"
#include "url/origin_rules.hpp"
#include "url/url.hpp"

namespace {

void run_parse(benchmark::State& state, const char* input) {
  const std::size_t before = velmo::testing::allocation_count();
  for (auto _ : state) {
    auto url = velmo::url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  state.counters["allocs/parse"] =
      static_cast<double>(velmo::testing::allocation_count() - before) / static_cast<double>(state.iterations());
}

void BM_ParseApiUrl(benchmark::State& state) {
  run_parse(state, "https://my.velmo.example/api/mail/v1/messages?label=inbox&limit=50");
}
void BM_ParseMailLink(benchmark::State& state) {
  run_parse(state, "mailto:a@b.example?subject=Hi%20there");
}
void BM_ParseInternationalHost(benchmark::State& state) {
  run_parse(state, "https://bücher.example/a/../b");
}

void BM_RelativeAgainstBase(benchmark::State& state) {
  auto base = velmo::url::parse("https://my.velmo.example/api/mail/v1/messages");
  const std::size_t before = velmo::testing::allocation_count();
  for (auto _ : state) {
    auto url = velmo::url::parse("../labels?limit=50", &base.value());
    benchmark::DoNotOptimize(url);
  }
  state.counters["allocs/parse"] =
      static_cast<double>(velmo::testing::allocation_count() - before) / static_cast<double>(state.iterations());
}

// The yardstick: one allocation and copy of the same text.
void BM_CopyApiUrlText(benchmark::State& state) {
  const char* text = "https://my.velmo.example/api/mail/v1/messages?label=inbox&limit=50";
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
}

// Parse plus the proxy's check, which parses the service base URL again on every call.
void BM_ParseAndCheckApiUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto url = velmo::url::parse("https://my.velmo.example/api/mail/v1/messages?label=inbox&limit=50");
    benchmark::DoNotOptimize(velmo::url::is_api_url(url.value(), "https://my.velmo.example"));
  }
}

}  // namespace

BENCHMARK(BM_CopyApiUrlText);
BENCHMARK(BM_ParseApiUrl);
BENCHMARK(BM_ParseMailLink);
BENCHMARK(BM_ParseInternationalHost);
BENCHMARK(BM_RelativeAgainstBase);
BENCHMARK(BM_ParseAndCheckApiUrl);
