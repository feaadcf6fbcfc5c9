#include "attachments/attachment_content.hpp"

#include <unistd.h>

#include <algorithm>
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

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// What base64 can be told by its characters alone: whole groups of the alphabet, padding only in
// the last group, which decodes with no stray bits. The decoder checks the rest.
bool looks_like_base64(std::string_view content) {
  if (content.size() % 4 != 0) return false;
  if (content.empty()) return true;
  const auto last = content.substr(content.size() - 4);
  content.remove_suffix(4);
  return std::all_of(content.begin(), content.end(), in_alphabet) && base64_decode(last).has_value();
}

}  // namespace

Result<void> check_attachment(std::string_view content) {
  if (!looks_like_base64(content)) return not_base64();
  std::size_t padding = 0;
  if (content.ends_with("==")) {
    padding = 2;
  } else if (content.ends_with("=")) {
    padding = 1;
  }
  if (content.size() / 4 * 3 - padding > kMaxAttachmentBytes) return Error{"too large"};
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
