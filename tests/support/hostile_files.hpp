#pragma once

// Files that a careless reader hangs on or reads without end, and a way to try a reader on them
// without taking the test run down with it.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace velmo::testing {

// A FIFO at `path`: opening it for reading waits for a writer.
inline bool make_fifo(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// A link at `path` to /dev/zero: reading it never ends.
inline bool link_to_endless_file(const std::filesystem::path& path) {
  return ::symlink("/dev/zero", path.c_str()) == 0;
}

// Runs `check` (returning whether the outcome was the expected one) in a child process and tells
// whether it finished in time with true. A child that hangs is killed; one that grows past 1 GiB
// fails its allocation (not under the address sanitizer, which reserves far more up front).
template <class F>
bool finishes_in_time(F check, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit memory{1ul << 30, 1ul << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    bool ok = false;
    try {
      ok = check();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velmo::testing
