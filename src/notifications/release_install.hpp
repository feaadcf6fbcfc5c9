#pragma once

#include <filesystem>
#include <optional>

namespace velmo::notifications {

// Whether the running program is an installed build rather than one run from its build tree:
// false when the executable's path is unknown or lies inside the build tree it was built in. A
// build tree's program has no desktop entry of its own to be attributed to.
bool is_release_install();

// The rule on given paths: false without an executable, or when it lies in `build_tree`.
bool is_release_install(const std::optional<std::filesystem::path>& executable,
                        const std::filesystem::path& build_tree);

}  // namespace velmo::notifications
