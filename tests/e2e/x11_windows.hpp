#pragma once

#include <string>
#include <vector>

namespace velmo::testing {

// The titles of the top-level windows the display shows now.
std::vector<std::string> mapped_window_titles();

}  // namespace velmo::testing
