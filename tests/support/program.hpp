#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_home.hpp"

extern char** environ;

namespace velmo::testing {

// A started copy of the program whose output (standard output and error) we read line by line.
class Program {
 public:
  // Runs in this process's environment, or in `environment` (see private_home_environment).
  Program(std::string program, std::vector<std::string> args,
          std::optional<std::vector<std::string>> environment = std::nullopt) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The web process writes the page's console to its standard error.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) envp = environment_pointers(*environment);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environment ? envp.data() : environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    m_out = fds[0];
  }
  ~Program() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
  }
  // Reads until a line contains `text`; returns that line, or "" when the time runs out.
  std::string wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t end; (end = m_buffer.find('\n')) != std::string::npos;) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        m_lines.push_back(line);
        if (line.find(text) != std::string::npos) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(m_out, chunk, sizeof chunk);
      if (got <= 0) return "";
      m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Waits for the process to end; its exit code, or -1.
  int wait_exit() {
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<std::string>& lines() const { return m_lines; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
  std::vector<std::string> m_lines;
};

// Kilobytes of `field` ("Rss", "Pss") summed over `pid` and its descendants.
inline double process_tree_kib(pid_t pid, const std::string& field) {
  double total = 0;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind(field + ":", 0) == 0) total += std::stod(line.substr(field.size() + 1));
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) total += process_tree_kib(child, field);
  return total;
}

}  // namespace velmo::testing
