// The program against a plain WebKitGTK view (bench/plain_view.cpp), started alternately under one
// display, each in a fresh home: start to the page's first script, idle PSS of the process tree,
// a 1 MiB argument's round trip and a tiny call's, as medians, and their ratios to the plain view.
// Not run by ctest (it takes a minute and wants a quiet machine). By hand, from the build folder:
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench/side_by_side [runs, default 7] [program]
// where `program` is another build of velmo-mail to measure (a copy from before a change).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

struct Figures {
  double start_ms = 0;
  double pss_mib = 0;
  double rss_mib = 0;
  double threads = 0;  // of the main process, idle
  double one_mib_first_ms = 0;
  double one_mib_ms = 0;       // the median of five
  double one_mib_mean_ms = 0;  // the mean of twenty
  double tiny_ms = 0;          // the mean of 500
  double tiny_p50_ms = 0;
};

double thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
  return 0;
}

// One start of `program`, whose page prints "<prefix> probe page: loaded", then its timings, then
// "<prefix> probes done". Nothing when a line did not come.
std::optional<Figures> measure(const std::string& program_path, const std::string& prefix) {
  velmo::testing::TempDir temp;
  velmo::testing::use_private_home(temp.path());

  Figures figures;
  const auto started = std::chrono::steady_clock::now();
  velmo::testing::Program program(program_path, {});
  if (program.wait_for(prefix + " probe page: loaded", 60s).empty()) return std::nullopt;
  figures.start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const auto timings = program.wait_for(prefix + " probe round trip:", 60s);
  std::smatch m;
  if (!std::regex_search(timings, m,
                         std::regex(R"(p50 ([0-9.]+) ms, p99 [0-9.]+ ms, 1 MiB ([0-9.]+) ms, tiny mean ([0-9.]+) ms, )"
                                    R"(1 MiB median ([0-9.]+) ms(?:, 1 MiB mean ([0-9.]+) ms)?)")))
    return std::nullopt;
  figures.tiny_p50_ms = std::stod(m[1]);
  figures.one_mib_first_ms = std::stod(m[2]);
  figures.tiny_ms = std::stod(m[3]);
  figures.one_mib_ms = std::stod(m[4]);
  figures.one_mib_mean_ms = m[5].matched ? std::stod(m[5]) : 0;  // a build from before the mean was shown
  if (program.wait_for(prefix + " probes done", 60s).empty()) return std::nullopt;
  std::this_thread::sleep_for(3s);
  figures.pss_mib = velmo::testing::process_tree_kib(program.pid(), "Pss") / 1024;
  figures.rss_mib = velmo::testing::process_tree_kib(program.pid(), "Rss") / 1024;
  figures.threads = thread_count(program.pid());
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display (xvfb-run)\n");
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string program = argc > 2 ? argv[2] : VELMO_PROGRAM;
  ::setenv("VELMO_WEB_CONSOLE", "1", 1);
  const double load_before = load_average();

  std::map<std::string, std::vector<Figures>> results;
  for (int run = 0; run < runs; ++run) {
    // Alternate which goes first, so that neither always meets a warm or a cold cache.
    const bool ours_first = run % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours = (turn == 0) == ours_first;
      const auto figures = ours ? measure(program, "velmo") : measure(VELMO_PLAIN_VIEW, "plain");
      if (!figures) {
        std::fprintf(stderr, "%s: the page did not report\n", ours ? "velmo-mail" : "plain view");
        return 1;
      }
      results[ours ? "ours" : "plain"].push_back(*figures);
    }
  }

  auto column = [&](const std::string& who, double Figures::*field) {
    std::vector<double> values;
    for (const auto& figures : results[who]) values.push_back(figures.*field);
    return median(values);
  };
  struct Row {
    const char* name;
    double Figures::*field;
    double goal;  // the ratio to reach; 0 for figures shown only
  };
  const Row rows[] = {
      {"start to first script (ms)", &Figures::start_ms, 0.8},
      {"idle PSS, process tree (MiB)", &Figures::pss_mib, 1.0},
      {"1 MiB argument, mean of 20 (ms)", &Figures::one_mib_mean_ms, 1.0},
      {"1 MiB argument, median of 5 (ms)", &Figures::one_mib_ms, 1.0},
      {"tiny call, mean of 500 (ms)", &Figures::tiny_ms, 1.5},
      {"1 MiB argument, first (ms)", &Figures::one_mib_first_ms, 0},
      {"tiny call, p50 (ms, 1 ms clock)", &Figures::tiny_p50_ms, 0},
      {"idle RSS, process tree (MiB)", &Figures::rss_mib, 0},
      {"threads of the main process", &Figures::threads, 0},
  };
  std::printf("medians of %d alternating runs (load average %.1f before, %.1f after)\n", runs, load_before,
              load_average());
  std::printf("%-34s %10s %10s %8s %6s\n", "", "velmo", "plain", "ratio", "goal");
  for (const auto& row : rows) {
    const double ours = column("ours", row.field);
    const double plain = column("plain", row.field);
    const double ratio = plain > 0 && ours > 0 ? ours / plain : 0;
    if (row.goal > 0 && ratio > 0)
      std::printf("%-34s %10.2f %10.2f %7.2fx %5.2fx %s\n", row.name, ours, plain, ratio, row.goal,
                  ratio <= row.goal ? "met" : "missed");
    else if (ratio > 0)
      std::printf("%-34s %10.2f %10.2f %7.2fx\n", row.name, ours, plain, ratio);
    else
      std::printf("%-34s %10.2f %10.2f %8s\n", row.name, ours, plain, "-");
  }
  return 0;
}
