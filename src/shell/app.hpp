#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo::shell {

// What only a test build of the program sets, to point the API client at a loopback fake: the
// product's entry point leaves it empty and nothing reads it from the environment.
struct TestSeams {
  std::optional<std::string> api_ca_file;   // certificate authorities instead of the system's
  std::vector<std::string> api_connect_to;  // curl's CONNECT_TO entries
};

// Turns the process into the running application and ends it with the event loop's exit code.
// A context that fails to build ends the process with 101.
[[noreturn]] void run(TestSeams seams = {});

}  // namespace velmo::shell
