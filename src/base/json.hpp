#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value: white space around it is allowed, anything else after it is not, and an
// object that names a key twice is refused. Never throws.
std::optional<Json> parse_json_strict(std::string_view text);

// A JSON number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> as_int64(const Json& json);

// Compact text (no blanks), members sorted by name for `Json`. Invalid UTF-8 is replaced, never
// thrown.
std::string to_compact_json(const Json& value);
std::string to_compact_json(const OrderedJson& value);

}  // namespace velmo
