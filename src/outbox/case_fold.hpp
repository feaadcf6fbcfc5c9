#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmo::cache {
class Connection;
}

namespace velmo::outbox {

// The full Unicode lower-case mapping, the same whatever the user's locale: "É" becomes "é", and a
// character may become several ("İ" becomes "i" and a combining dot). Ill-formed UTF-8 is kept.
std::string fold_case(std::string_view text);

// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// The SQL name of fold_case on a connection, so that stored text folds exactly as typed text.
inline constexpr std::string_view kFoldFunction = "velmo_lower";

// Defines kFoldFunction on `connection`; fails while one of its statements is running.
Result<void> define_fold_function(cache::Connection& connection);

}  // namespace velmo::outbox
