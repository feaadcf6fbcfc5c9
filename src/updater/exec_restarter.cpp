#include "updater/exec_restarter.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/syscall.hpp"

namespace velmo::updater {
namespace {

void close_on_exec_above_standard_streams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);  // kernels before 5.11
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Error ExecRestarter::restart(const std::filesystem::path& executable) {
  std::vector<std::string> arguments = m_arguments;
  if (arguments.empty()) arguments.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  close_on_exec_above_standard_streams();
  ::execv(executable.c_str(), argv.data());
  return system_error("could not restart the program", errno);
}

}  // namespace velmo::updater
