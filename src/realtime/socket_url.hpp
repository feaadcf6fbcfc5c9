#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::realtime {

// The socket's URL with its scheme made "wss" (or "ws"), when `text` is the realtime socket on
// the service origin: exactly its path, no query (not even an empty one). Otherwise nothing.
std::optional<std::string> socket_url(std::string_view text, std::string_view service_origin);

}  // namespace velmo::realtime
