#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::realtime {

// Where a connection to `host`:`port` goes under connect-to entries in curl's CONNECT_TO form
// "HOST:PORT:TO-HOST:TO-PORT" (an IPv6 address in brackets): the first entry whose HOST (compared
// without regard to ASCII case) and PORT match; an empty HOST or PORT matches any, an empty
// TO-HOST or TO-PORT keeps the original. Entries that do not have four fields are skipped. The
// URL's host still names the server for TLS and the Host header. `host` comes without brackets.
std::pair<std::string, std::string> connect_target(std::string_view host, std::string_view port,
                                                   const std::vector<std::string>& entries);

}  // namespace velmo::realtime
