#pragma once

namespace velmo::shell {

// Turns the process into the running application and ends it with the event loop's exit code.
// A context that fails to build ends the process with 101.
[[noreturn]] void run();

}  // namespace velmo::shell
