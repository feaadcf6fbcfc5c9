#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::notifications {

// A text made safe and short for a notification or a tray label: control characters become
// spaces, runs of Unicode white space one space, both ends trimmed; more than `limit` characters
// (Unicode scalar values, at least 1) keep the first `limit - 1` and end in "…". Bytes that are not
// UTF-8 count as one U+FFFD each.
std::string clean_text(std::string_view text, std::size_t limit);

// `text` itself when it has at most `limit` characters (as clean_text counts them), else its first
// `limit - 1` characters and "…".
std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace velmo::notifications
