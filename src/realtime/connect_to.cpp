/*
 * Decides where a connection really goes by trying the entries in order: each is split into four
 * fields, and the first whose host and port match settles both parts of the target.
 */
#include "realtime/connect_to.hpp"

#include <array>
#include <optional>

#include "base/ascii.hpp"

namespace velmo::realtime {
namespace {

// The four fields; a field that begins with "[" runs to its "]" and loses the brackets.
std::optional<std::array<std::string_view, 4>> fields_of(std::string_view entry) {
  std::array<std::string_view, 4> fields;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t end = 0;
    if (at < entry.size() && entry[at] == '[') {
      const auto close = entry.find(']', at);
      if (close == std::string_view::npos) return std::nullopt;
      fields[i] = entry.substr(at + 1, close - at - 1);
      end = close + 1;
      if (end != entry.size() && entry[end] != ':') return std::nullopt;
    } else {
      // Without a further colon, `find` gives npos and the field runs to the end of the entry.
      end = std::min(entry.find(':', at), entry.size());
      fields[i] = entry.substr(at, end - at);
    }
    const bool last = i == 3;
    // The entry must end exactly with the fourth field: "a:1:b" ends at the third and "a:1:b:2:c"
    // goes on after the fourth, so both are refused.
    if (last != (end == entry.size())) return std::nullopt;
    at = end + 1;
  }
  return fields;
}

}  // namespace

std::pair<std::string, std::string> connect_target(std::string_view host, std::string_view port,
                                                   const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    const auto fields = fields_of(entry);
    if (!fields) continue;
    const auto& [from_host, from_port, to_host, to_port] = *fields;
    if (!from_host.empty() && !equal_ignoring_ascii_case(from_host, host)) continue;
    if (!from_port.empty() && from_port != port) continue;
    // Host and port are replaced independently: "::b:" sends a:443 to b:443.
    return {std::string(to_host.empty() ? host : to_host), std::string(to_port.empty() ? port : to_port)};
  }
  return {std::string(host), std::string(port)};
}

}  // namespace velmo::realtime
