#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace velmo::updater {

// Replaces the executable at `target` with `bytes` so that a crash leaves the old program or the
// new one, never a mix: writes a new file beside it (created exclusively, so nothing planted under
// its name is written through), gives it the old file's permission bits, flushes it, renames it
// over the target and flushes the folder. `target` must be a regular file. Blocks on the disk. On
// failure the target is untouched and no new file is left behind; the error names the step and
// the system's reason, never the path. A new file that a killed install left behind is removed
// by the next install, once no other install is writing beside the program.
Result<void> replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velmo::updater
