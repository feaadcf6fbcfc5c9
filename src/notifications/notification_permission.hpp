#pragma once

#include <string>

namespace velmo::notifications {

// Whether notifications can be shown: "granted" when a notification server answers on the session
// bus, "unknown" when none does or when this is no installed build (nothing is asked then).
// "denied" is never answered here: the freedesktop service has no per-application switch to read.
// Never fails: a question that fails in any way answers "unknown" (the answers fit a string's
// own buffer, so making them allocates nothing). Blocks for at most a few seconds; not on the main
// thread.
std::string read_notification_setting() noexcept;

// The same rule over given facts.
std::string notification_setting(bool release_install, bool (*server_answers)()) noexcept;

}  // namespace velmo::notifications
