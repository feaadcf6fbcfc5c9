/*
 * Turns errno codes into error texts and carries a write through to its last byte.
 */
#include "base/syscall.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmo {

Error system_error(std::string_view step, int code) {
  return Error{std::string(step) + ": " + std::strerror(code)};
}

Result<void, int> write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // Zero bytes written sets no errno and leaves `bytes` unchanged, so trying again could loop
    // forever.
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace velmo
