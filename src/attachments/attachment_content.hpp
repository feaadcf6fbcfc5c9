#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"

namespace velmo::attachments {

// The decoded content of one attachment holds at most this many bytes.
inline constexpr std::size_t kMaxAttachmentBytes = 67'108'864;

// Checks that `content` is strict base64 (the standard alphabet, canonical "=" padding, no stray
// bits, nothing else) of at most kMaxAttachmentBytes bytes; the errors are "not base64" and "too
// large". Text that is not base64 by its characters answers "not base64" whatever its length;
// then the decoded length is judged from the text's length, so a text too long to fit answers
// "too large" without being decoded. Decodes in small blocks and keeps nothing.
Result<void> check_attachment(std::string_view content);

// Decodes content that check_attachment accepted straight into the file `fd`, block by block; no
// copy of the whole is made. The error names the failed write and the system's reason.
Result<void> write_decoded(int fd, std::string_view content);

}  // namespace velmo::attachments
