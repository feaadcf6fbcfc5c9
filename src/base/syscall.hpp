#pragma once

#include <string_view>

#include "base/result.hpp"

namespace velmo {

// The step and the system's reason for errno `code`: "cannot open the folder: Permission denied".
// Names no path unless the step does.
Error system_error(std::string_view step, int code);

// Writes all of `bytes` to `fd`, again after a signal or a short write. Blocks. The error is the
// errno of the write that failed (EIO for one that wrote nothing). Allocates nothing.
Result<void, int> write_all(int fd, std::string_view bytes) noexcept;

}  // namespace velmo
