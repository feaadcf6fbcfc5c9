#pragma once

#include <string_view>

#include "base/result.hpp"

namespace velmo::framework {

// Opens `uri` with the user's default program for its scheme or file type. Blocks until the
// desktop has taken the launch; the error is the system's reason.
Result<void> open_with_default_program(std::string_view uri);

}  // namespace velmo::framework
