#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmo {

void log_line(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string line;
    for (const auto part : parts) line += part;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  } catch (...) {
    // Out of memory while logging: the line is lost, nothing else.
  }
}

}  // namespace velmo
