#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmo {
namespace {

enum class Repeats { Allowed, RefusedAtLevel };

// One parse with nlohmann's iterative parser; the callback sees each event with the nesting
// depth of the container it belongs to, and bounds that depth before anything is built deeper.
std::optional<Json> parse(std::string_view text, std::size_t max_depth, Repeats repeats, std::size_t level,
                          std::initializer_list<std::string_view> keys) {
  bool refused = false;
  std::vector<std::set<std::string, std::less<>>> seen;  // one per open object whose keys are checked
  auto checked = [&](std::size_t object_level) { return repeats == Repeats::RefusedAtLevel && object_level == level; };
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (refused) return false;
    const auto at = static_cast<std::size_t>(depth);
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (at >= max_depth) {
          refused = true;
          return false;
        }
        if (event == Json::parse_event_t::object_start && checked(at + 1)) seen.emplace_back();
        return true;
      case Json::parse_event_t::object_end:
        if (checked(at + 1) && !seen.empty()) seen.pop_back();
        return true;
      case Json::parse_event_t::key: {
        if (!checked(at) || seen.empty()) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        const bool counted = keys.size() == 0 || std::find(keys.begin(), keys.end(), key) != keys.end();
        if (counted && !seen.back().insert(key).second) refused = true;
        return !refused;
      }
      default:
        return true;
    }
  };
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  return parse(text, max_depth, Repeats::Allowed, 0, {});
}

std::optional<Json> parse_json_record(std::string_view text, std::size_t level,
                                      std::initializer_list<std::string_view> keys) {
  return parse(text, kMaxJsonDepth, Repeats::RefusedAtLevel, level, keys);
}

bool within_json_depth(const Json& value, std::size_t max_depth) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > max_depth) return false;
    for (const auto& child : *node)
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
  }
  return true;
}

std::optional<std::int64_t> as_int64(const Json& json) {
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
