// Parsing cost of the URLs the API proxy and the link handling see most. Counts heap allocations
// per parse with a replaced global operator new, so the one-allocation design stays visible.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "api_proxy/origin_rules.hpp"
#include "url/url.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// GCC pairs the inlined malloc with the delete below and warns; both sides are ours and match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

void run_parse(benchmark::State& state, const char* input) {
  const long before = g_allocations.load();
  for (auto _ : state) {
    auto url = velmo::url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  state.counters["allocs/parse"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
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
  const long before = g_allocations.load();
  for (auto _ : state) {
    auto url = velmo::url::parse("../labels?limit=50", &base.value());
    benchmark::DoNotOptimize(url);
  }
  state.counters["allocs/parse"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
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
    benchmark::DoNotOptimize(velmo::api_proxy::is_api_url(url.value(), "https://my.velmo.example"));
  }
}

}  // namespace

BENCHMARK(BM_CopyApiUrlText);
BENCHMARK(BM_ParseApiUrl);
BENCHMARK(BM_ParseMailLink);
BENCHMARK(BM_ParseInternationalHost);
BENCHMARK(BM_RelativeAgainstBase);
BENCHMARK(BM_ParseAndCheckApiUrl);
