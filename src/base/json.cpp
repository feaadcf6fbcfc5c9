/*
 * Puts strict, non-throwing parsing and printing on top of the JSON library. Parsing watches the
 * library's events to catch repeated keys, which the library itself would accept, and reports
 * every failure as an empty result.
 */
#include "base/json.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace velmo {

std::optional<Json> parse_json_strict(std::string_view text) {
  // Used as a stack, so a key is compared only within its own object: {"a":{"a":1}} passes,
  // {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> keys;  // one set per open object
  bool duplicate = false;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    // Keeps every value; false would make the library drop it. A duplicate is only noted here and
    // refused after the parse.
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::optional<std::int64_t> as_int64(const Json& json) {
  // Tested first because `is_number_integer` is true for unsigned numbers as well, and
  // 9223372036854775808 would not survive the signed conversion.
  if (json.is_number_unsigned()) {
    const auto value = json.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (json.is_number_integer()) return json.get<std::int64_t>();
  return std::nullopt;
}

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_compact_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velmo
