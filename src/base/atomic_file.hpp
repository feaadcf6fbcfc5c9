#pragma once

#include <sys/types.h>
#include <cstddef>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace velmo {

// Replaces the file at `path` so that a reader, or a crash in the middle, sees the old content or
// the new one, never a mix. Missing parent folders are created (0700); the file is private (0600).
// Writes through the sibling with the extension replaced by "tmp" ("panics.json" → "panics.tmp",
// "installed" → "installed.tmp"), flushes it and its folder to disk and renames it over the
// target. A stale temporary file is removed first and the new one made exclusively, so a link
// planted under its name is never written through. Blocks on the disk. On failure the target is
// unchanged and no temporary file is left; the error names the step, the file's bare name and the
// system's reason.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);
// The same through the sibling `temp` (in the same folder), for a file whose format names its own
// temporary file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               const std::filesystem::path& temp);

// One step of replace_in_folder, so that each caller words its own errors.
enum class ReplaceStep { Create, Write, Mode, Flush, Close, Rename, FlushFolder };
struct ReplaceFailure {
  ReplaceStep step;
  int code;  // the errno of the step
};

enum class FolderFlush { Required, BestEffort };

struct ReplaceOptions {
  mode_t mode = 0600;  // the new file's permission bits (07777 at most), set exactly whatever the umask
  // Required: a failed flush of the folder fails the replace, although the target is replaced by then.
  FolderFlush folder_flush = FolderFlush::BestEffort;
};

// Replaces `target` in the open `folder` with `content` so that a reader, or a crash in the
// middle, sees the old content or the new one, never a mix. Creates the new file `temp` beside it
// exclusively and without following a link (a name that exists is refused, with Create and
// EEXIST, and left alone), writes it, gives it `options.mode` (after the writing, which would clear
// a set-user-id bit), flushes it, renames it over `target` and flushes the folder. Both are bare
// names inside `folder`. Blocks on the disk. On failure the target is untouched and the new file
// removed; the error names the step.
Result<void, ReplaceFailure> replace_in_folder(const Fd& folder, const std::string& target, const std::string& temp,
                                               std::string_view content, const ReplaceOptions& options = {});

// The temporary sibling `write_file_atomic` writes through.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Creates `folder` and its missing parents with mode 0700. An existing folder is no error. The
// error names no path.
Result<void> create_private_folders(const std::filesystem::path& folder);
// The same with `mode` (before the umask) for the folders it creates.
Result<void> create_folders(const std::filesystem::path& folder, mode_t mode);

// As create_private_folders, and then requires `folder` itself to be a folder (not a link) of
// this user, and closes it to others (0700) when an earlier run left it open.
Result<void> make_private_folder(const std::filesystem::path& folder);

// What read_file reads at most unless told otherwise: the program's own files are small.
inline constexpr std::size_t kMaxReadFileBytes = 16 << 20;

enum class ReadError { NotFound, Failed };
// Reads a whole regular file of at most `max_bytes`. Anything else (a folder, a FIFO, a device,
// a longer file) is refused without waiting on it or reading past the cap; links are followed.
// Tells "there is no such file" apart from every other failure, which callers must not take as
// absence. The error names the file's bare name, never its folder.
Result<std::string> read_file(const std::filesystem::path& path, ReadError* kind = nullptr,
                              std::size_t max_bytes = kMaxReadFileBytes);

}  // namespace velmo
