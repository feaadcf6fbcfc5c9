#pragma once

#include <string_view>

namespace velmo::config {

// The label of the main window, the one the built-in configuration defines: events for the page
// go to it, and the schemes and commands serve only its web view.
inline constexpr std::string_view kMainLabel = "main";

}  // namespace velmo::config
