#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace velmo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the program reads, keeps or writes ([] is one level).
// Deeper values are refused where they come in, so that no walk over a value (writing, copying,
// comparing) can run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses one JSON value: white space around it is allowed, anything else after it is not, and a
// value nested deeper than `max_depth` is refused. An object naming a key twice keeps the later
// value. Never throws.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// As parse_json, and refuses the text when an object at nesting level `level` (1: the top value,
// 2: the elements of a top-level array) names one of `keys` twice, or any key twice when `keys` is
// empty. For files whose record must not repeat a member; repeats deeper down are left alone.
std::optional<Json> parse_json_record(std::string_view text, std::size_t level = 1,
                                      std::initializer_list<std::string_view> keys = {});

// Whether `value` nests arrays and objects at most `max_depth` levels deep. Walks with a stack of
// its own, so any depth is safe to ask about.
bool within_json_depth(const Json& value, std::size_t max_depth = kMaxJsonDepth);

// A JSON number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> as_int64(const Json& json);

// Compact text (no blanks), members sorted by name for `Json`. Invalid UTF-8 is replaced, never
// thrown.
std::string to_compact_json(const Json& value);
std::string to_compact_json(const OrderedJson& value);

// Text indented by two spaces, one member a line, members sorted by name: how the settings files
// are written. Invalid UTF-8 is replaced, never thrown.
std::string to_indented_json(const Json& value);

}  // namespace velmo
