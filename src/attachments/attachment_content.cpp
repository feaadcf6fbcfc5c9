#include "attachments/attachment_content.hpp"

#include <unistd.h>

#include <string>

#include "base/encoding.hpp"
#include "base/syscall.hpp"

namespace velmo::attachments {
namespace {

// Text per block: a multiple of 4, so every block but the last is whole groups without padding.
constexpr std::size_t kBlockChars = 64 * 1024;

Error not_base64() {
  return Error{"not base64"};
}

// Calls `use` with each decoded block in order; stops at the first error.
template <class Use>
Result<void> for_each_block(std::string_view content, Use&& use) {
  for (std::size_t at = 0; at < content.size(); at += kBlockChars) {
    const auto block = content.substr(at, kBlockChars);
    const bool last = at + block.size() == content.size();
    // Padding is allowed at the very end only; the decoder sees one block and would take it.
    if (!last && block.back() == '=') return not_base64();
    const auto bytes = base64_decode(block);
    if (!bytes) return not_base64();
    VELMO_TRY(use(std::string_view(*bytes)));
  }
  return {};
}

}  // namespace

Result<void> check_attachment(std::string_view content) {
  if (!is_base64(content)) return not_base64();
  if (base64_decoded_size(content) > kMaxAttachmentBytes) return Error{"too large"};
  return for_each_block(content, [](std::string_view) -> Result<void> { return {}; });
}

Result<void> write_decoded(int fd, std::string_view content) {
  return for_each_block(content, [fd](std::string_view bytes) -> Result<void> {
    auto written = write_all(fd, bytes);
    if (!written.ok()) return system_error("cannot write the attachment", written.error());
    return Result<void>{};
  });
}

}  // namespace velmo::attachments
