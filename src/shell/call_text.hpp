#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace velmo::shell {

// The text of a call the isolation frame sealed (JSON.stringify's output), parsed. The same
// values as nlohmann's parser gives, many times faster on large arguments: Boost.JSON's parser
// builds the Json directly, without a token buffer of its own. Like nlohmann's, it keeps the later
// value of a repeated key and bounds no depth (texts nested deeper than kMaxJsonDepth are read by
// nlohmann's iterative parser; the argument decoders refuse deep arguments with an error of their
// own). Nothing on invalid JSON or text after the value.
std::optional<Json> parse_call_text(std::string_view text);

}  // namespace velmo::shell
