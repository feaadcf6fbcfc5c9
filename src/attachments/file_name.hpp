#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::attachments {

// A safe name holds at most this many characters (Unicode scalar values) and, whatever the
// characters, at most kMaxNameBytes bytes: the limit of a name on the file systems we write to.
inline constexpr std::size_t kMaxNameChars = 180;
inline constexpr std::size_t kMaxNameBytes = 255;

// The name to write an attachment under, from the name the mail gave it: only its last path
// part, control and reserved characters as "_", no white space at either end, no leading dots,
// no trailing dots or spaces, a device name prefixed with "attachment-", and "attachment" when
// nothing is left. A long name keeps its end (the extension survives); the beginning a cut leaves
// is checked again (no leading dots or white space, no device name), so what is checked is what
// is written. The whole name is read, in time linear in its length. Never empty; never fails.
std::string sanitize_file_name(std::string_view name);

// Whether a safe name's type is one the system may open directly: its extension (after the last
// ".", which is not the first character) is a listed document, image, calendar, contact or
// archive type, compared without ASCII case.
bool opens_directly(std::string_view safe_name);

// The free-name variant `number` of a safe name: "report.pdf" gives "report (2).pdf", "README"
// gives "README (2)". `label` is what goes between the parentheses. The stem's beginning is cut
// when the variant would pass kMaxNameBytes.
std::string name_variant(std::string_view safe_name, std::string_view label);

}  // namespace velmo::attachments
