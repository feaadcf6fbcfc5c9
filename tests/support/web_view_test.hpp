#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace velmo::testing {

// Stops this process's child processes and waits until they are gone. The web view's helpers (the
// network and web processes) outlive the web view and still write into the data folder, which
// would bring a removed folder back.
inline void end_child_processes() {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  for (const pid_t pid : children) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const pid_t pid : children) {
    for (;;) {
      // Gone, or a zombie its reaper has not collected yet: either way it writes nothing more.
      std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
      std::string stat;
      std::getline(stat_file, stat);
      const auto name_end = stat.rfind(')');
      if (name_end == std::string::npos || stat.compare(name_end + 1, 2, " Z") == 0) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// A test that shows web views: skipped without a display, run with a private home in a fresh
// temporary folder (see use_private_home) that is removed however the test ends, after the web
// view's helper processes are gone.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    use_private_home(m_home.path());
  }
  ~WebViewTest() override { end_child_processes(); }

  TempDir m_home;
};

}  // namespace velmo::testing
