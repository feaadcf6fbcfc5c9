#pragma once

#include <initializer_list>
#include <string_view>

namespace velmo {

// Writes the parts as one line to the standard error stream, in a single write, so that lines of
// several threads never interleave. Never throws; what the stream refuses is lost.
void log_line(std::initializer_list<std::string_view> parts) noexcept;

// log_line over any mix of texts: log_error("could not save the window state: ", error.message).
template <class... Parts>
void log_error(const Parts&... parts) noexcept {
  log_line({std::string_view(parts)...});
}

}  // namespace velmo
