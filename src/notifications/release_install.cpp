/*
 * The form without arguments gathers the two paths and hands them to the other form, which decides
 * by comparing path components. The answer is worked out on the first call and kept for the
 * process.
 */
#include "notifications/release_install.hpp"

#include <algorithm>
#include <system_error>

namespace velmo::notifications {

bool is_release_install(const std::optional<std::filesystem::path>& executable,
                        const std::filesystem::path& build_tree) {
  if (!executable || executable->empty()) return false;
  // An empty tree has no components to mismatch, so the test below would place every executable
  // inside it.
  if (build_tree.empty()) return true;
  const auto folder = executable->parent_path();
  // Component-wise: "/x/build" holds "/x/build/src", not "/x/build-asan".
  const auto [tree_end, _] = std::mismatch(build_tree.begin(), build_tree.end(), folder.begin(), folder.end());
  return tree_end != build_tree.end();
}

bool is_release_install() {
  static const bool release = [] {
    std::error_code failed;
    auto executable = std::filesystem::canonical("/proc/self/exe", failed);
    std::optional<std::filesystem::path> found;
    if (!failed) found = std::move(executable);
    std::filesystem::path tree(VELMO_BUILD_TREE);
    auto canonical_tree = std::filesystem::weakly_canonical(tree, failed);
    // `failed` now tells only about the tree, whose unresolved path is the fallback.
    return is_release_install(found, failed ? tree : canonical_tree);
  }();  // the executable does not move while it runs
  return release;
}

}  // namespace velmo::notifications
