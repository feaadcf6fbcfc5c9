// The real program under a display: time from start to the page's first answers, the bridge's
// round trips as the page measures them, and the memory of the program with its web processes
// when idle. Needs a display (xvfb-run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

void BM_ProgramStart(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs a display");
    return;
  }
  velmo::testing::TempDir temp;
  velmo::testing::use_private_home(temp.path());
  ::setenv("VELMO_WEB_CONSOLE", "1", 1);

  double p50 = 0, p99 = 0, mib = 0, rss = 0, pss = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    velmo::testing::Program program(VELMO_PROGRAM, {});
    if (program.wait_for("velmo probe page: loaded", std::chrono::seconds(60)).empty()) {
      state.SkipWithError("the page did not load");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const auto timings = program.wait_for("velmo probe round trip:", std::chrono::seconds(60));
    std::smatch m;
    if (std::regex_search(timings, m, std::regex(R"(p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, 1 MiB ([0-9.]+) ms)"))) {
      p50 = std::stod(m[1]);
      p99 = std::stod(m[2]);
      mib = std::stod(m[3]);
    }
    program.wait_for("velmo probes done", std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss = velmo::testing::process_tree_kib(program.pid(), "Rss") / 1024;
    pss = velmo::testing::process_tree_kib(program.pid(), "Pss") / 1024;
  }
  state.counters["round_trip_p50_ms"] = p50;
  state.counters["round_trip_p99_ms"] = p99;
  state.counters["one_mib_argument_ms"] = mib;
  state.counters["idle_rss_mib"] = rss;
  state.counters["idle_pss_mib"] = pss;
}
BENCHMARK(BM_ProgramStart)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
