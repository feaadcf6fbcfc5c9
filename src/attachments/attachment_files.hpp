#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmo::attachments {

// Where the attachments go and how they are marked. Each file is created new: a name that exists
// (a file, a folder, a link, a dangling link) is never opened, followed or overwritten.

// Writes `content` (base64), decoded, as `safe_name` into a new private folder (0700) of 32
// random hex digits inside `root`, which is made when missing; the file is 0600 and marked as
// downloaded from `origin`. Gives the file's path. Content errors come before anything is made on
// disk. Blocks on the disk.
Result<std::filesystem::path> stage_attachment(std::string_view content, const std::filesystem::path& root,
                                               std::string_view safe_name, std::string_view origin);

// Writes `content` (base64) into `downloads` (made when missing) under the safe form of `name`,
// or under the first free variant "stem (2).ext" to "stem (9999).ext", or last under a variant
// with 8 random hex digits; marked as downloaded from `origin`. Gives the new file's path. Content
// errors come before anything is made on disk. Blocks on the disk.
Result<std::filesystem::path> save_to_downloads(std::string_view content, const std::filesystem::path& downloads,
                                                std::string_view name, std::string_view origin);

// The mark of the web: the extended attribute "user.xdg.origin.url" with `origin` on the open
// file `fd`. A failure (a file system without user attributes) is written to the standard error
// stream and otherwise ignored.
void mark_downloaded(int fd, std::string_view origin);

// A "file://" URI for an absolute path, each byte outside the unreserved ones percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// A path as UTF-8 text: what is not well-formed UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velmo::attachments
