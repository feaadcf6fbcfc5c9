#include "base/log.hpp"

#include <unistd.h>

#include <string>

#include "base/syscall.hpp"

namespace velmo {

void log_line(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string line;
    for (const auto part : parts) line += part;
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
  } catch (...) {
    // Out of memory while logging: the line is lost, nothing else.
  }
}

}  // namespace velmo
