#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velmo::shell {

// A member given twice in one object of a call, the first one found: enough to name it in an
// error. No copy of the object's contents is kept.
struct RepeatedMember {
  std::string name;  // the member's name
  // The first steps from the top value to the object holding it, at most two: a member's name, or
  // none for an array element. Fewer when the object is nearer the top.
  std::vector<std::optional<std::string>> path;
  std::size_t depth = 0;  // of the object holding it: 0 for the top value itself
};

struct CallText {
  Json value;  // a repeated member keeps its later value
  std::optional<RepeatedMember> repeated;
};

// The text of a call the isolation frame sealed (JSON.stringify's output), parsed. The same
// values as nlohmann's parser gives, many times faster on large arguments: Boost.JSON's parser
// builds the Json directly, without a token buffer of its own. It bounds no depth (texts nested
// deeper than kMaxJsonDepth are read by nlohmann's iterative parser into the same builder; the
// argument decoders refuse deep arguments with an error of their own) and reports the first
// member given twice at any depth. Nothing on invalid JSON or text after the value.
std::optional<CallText> parse_call_text(std::string_view text);

}  // namespace velmo::shell
