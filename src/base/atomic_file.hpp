#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmo {

// Replaces the file at `path` so that a reader, or a crash in the middle, sees the old content or
// the new one, never a mix. Missing parent folders are created (0700); the file is private (0600).
// Writes through the sibling with the extension replaced by "tmp" ("panics.json" → "panics.tmp",
// "installed" → "installed.tmp"), flushes it and its folder to disk and renames it over the
// target. Blocks on the disk. On failure the target is unchanged; the error names the step and the
// system's reason.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);
// The same through the sibling `temp`, for a file whose format names its own temporary file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               const std::filesystem::path& temp);

// The temporary sibling `write_file_atomic` writes through.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Creates `folder` and its missing parents with mode 0700. An existing folder is no error.
Result<void> create_private_folders(const std::filesystem::path& folder);

enum class ReadError { NotFound, Failed };
// Reads a whole file. Tells "there is no such file" apart from every other failure, which callers
// must not take as absence.
Result<std::string> read_file(const std::filesystem::path& path, ReadError* kind = nullptr);

}  // namespace velmo
