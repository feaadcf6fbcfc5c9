#pragma once

#include <string>

namespace velmo::notifications {

// Whether notifications can be shown: "granted" when a notification server answers on the session
// bus, "unknown" when none does or when this is no installed build (nothing is asked then).
// "denied" is never answered here: the freedesktop service has no per-application switch to read.
// Blocks for at most a few seconds; not on the main thread.
std::string read_notification_setting();

// The same rule over given facts.
std::string notification_setting(bool release_install, bool (*server_answers)());

}  // namespace velmo::notifications
