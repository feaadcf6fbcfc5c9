#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace velmo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value: white space around it is allowed, anything else after it is not, and an
// object that names a key twice is refused. Never throws.
std::optional<Json> parse_json_strict(std::string_view text);

// Compact text (no blanks), members sorted by name for `Json`. Invalid UTF-8 is replaced, never
// thrown.
std::string to_compact_json(const Json& value);
std::string to_compact_json(const OrderedJson& value);

}  // namespace velmo
