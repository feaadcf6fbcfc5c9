// Start of the framework to the first finished page load, and the memory of the process with its
// WebKit children once idle. Figures to read, not limits: one run per process (GTK and WebKit are
// set up once), so the benchmark runs a single iteration.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../tests/framework/fake_assets.hpp"
#include "framework/application.hpp"

namespace {

namespace fw = velmo::framework;

// Every process below `root`, `root` included, from the parent ids in /proc.
std::set<int> process_tree(int root) {
  // Reads /proc once into a map from parent to children, then walks down from `root` with a stack.
  // Processes that start after the reading are not seen.
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only folders with an all-digit name are processes; this also keeps stoi below from failing
    // on names such as "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold blanks or ")", so the fields are
    // counted from the last one. In "42 (a) b) S 7 ..." the text from close + 2 on is "S 7 ...",
    // which gives state S and parent 7. A process that ended after the listing leaves an empty
    // line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int parent;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::set<int> tree{root};
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    // A pid is pushed only when it is new to the tree, so the walk ends even if the parent ids,
    // read one after another, should form a loop.
    for (const int child : children[pid])
      if (tree.insert(child).second) todo.push_back(child);
  }
  return tree;
}

// A "Name:  123 kB" field of a /proc file, in kB; 0 when absent.
long kb_field(const std::filesystem::path& file, std::string_view name) {
  // A file that cannot be opened, as when the process has just ended, yields no line and so counts
  // as 0. atol skips the blanks before the number and stops at the unit: "VmRSS:   1234 kB" gives
  // 1234.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
  return 0;
}

void StartToFirstPageLoad(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return;
  }
  // mkdtemp writes the folder's name over the X characters, so the pattern must be a writable
  // array.
  char pattern[] = "/tmp/velmo-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(pattern);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  std::filesystem::create_directories(home / "run");

  // The context holds only a pointer to the assets, so they are declared outside the loop and
  // outlive the application built in it.
  fw::testing::FakeAssets assets;
  assets.add("/index.html", "text/html",
             "<!doctype html><html><head><script src=\"/app.js\"></script></head><body></body></html>");
  // The message sent here is what reaches on_invoke below and sets the time to the first message.
  assets.add("/app.js", "text/javascript", "window.__VELMO__.invoke(JSON.stringify({ready: true}));");

  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    double load_seconds = 0, channel_seconds = 0;
    // Captured by reference because the page-load callback is registered before the application
    // exists. It must be set before run(), since the callback hands its value to the quit timer.
    fw::Application* app_pointer = nullptr;
    velmo::config::Context context;
    context.app_id = "io.velmomail.bench";
    context.assets = &assets;
    // This policy refuses inline scripts, which is why the page loads its script from /app.js.
    context.csp = {{"default-src", "'none'"}, {"script-src", "'self'"}};
    auto built = fw::AppBuilder()
                     .on_page_load([&](fw::Window&, const fw::PageLoadEvent& event) {
                       // A load time above zero also marks the first finished load as seen, so a
                       // later one neither changes the figure nor starts a second quit timer.
                       if (event.kind != fw::PageLoadEvent::Kind::Finished || load_seconds > 0) return;
                       load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                       // Idle for two seconds, then stop.
                       g_timeout_add_seconds(2, [](gpointer app) -> gboolean {
                         static_cast<fw::Application*>(app)->exit(0);
                         return G_SOURCE_REMOVE;
                       }, app_pointer);
                     })
                     .on_invoke([&](fw::ChannelMessage, fw::ChannelReply reply) {
                       // Only the first message sets the time; each message is answered.
                       if (channel_seconds == 0)
                         channel_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                       reply.resolve(nullptr);
                     })
                     .setup([](fw::Application& app) -> velmo::Result<void> {
                       velmo::config::WindowConfig config;
                       config.label = "main";
                       config.url = "index.html";
                       config.width = 1280;
                       config.height = 820;
                       config.visible = true;
                       auto window = app.create_window(config);
                       // A window that cannot be created makes setup return the error in place of
                       // success.
                       if (!window.ok()) return window.release_error();
                       return {};
                     })
                     .build(std::move(context));
    if (!built.ok()) {
      // Leaving by break, not return, still reaches the removal of the folder below.
      state.SkipWithError(built.error().message.c_str());
      break;
    }
    auto app = built.release_value();
    app_pointer = app.get();
    long rss_kb = 0, pss_kb = 0, processes = 0;
    g_timeout_add(1900, [](gpointer data) -> gboolean {
      auto* out = static_cast<std::array<long*, 3>*>(data);
      // The tree starts at this process, so the sums cover the native side as well as the WebKit
      // children. Shared pages count in full for each process in VmRSS but are divided among their
      // users in Pss, so the first total is normally the higher one.
      for (const int pid : process_tree(::getpid())) {
        const auto folder = std::filesystem::path("/proc") / std::to_string(pid);
        *(*out)[0] += kb_field(folder / "status", "VmRSS:");
        *(*out)[1] += kb_field(folder / "smaps_rollup", "Pss:");
        *(*out)[2] += 1;
      }
      return G_SOURCE_REMOVE;
    }, new std::array<long*, 3>{&rss_kb, &pss_kb, &processes});
    (void)app->run();
    // Only the time to the finished load is reported; the idle wait and the shutdown stay out of
    // it.
    state.SetIterationTime(load_seconds);
    state.counters["start_to_load_s"] = load_seconds;
    state.counters["start_to_first_message_s"] = channel_seconds;
    state.counters["idle_rss_MiB"] = static_cast<double>(rss_kb) / 1024;
    state.counters["idle_pss_MiB"] = static_cast<double>(pss_kb) / 1024;
    state.counters["processes"] = static_cast<double>(processes);
  }
  // Runs after the loop, when the application that used the folder has been destroyed.
  std::filesystem::remove_all(home);
}
// UseManualTime makes the benchmark report the value given to SetIterationTime and not its own
// clock.
BENCHMARK(StartToFirstPageLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
