#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace velmo {
namespace {

enum class Repeats { Allowed, RefusedAtLevel };

// Builds the value from the events of nlohmann's iterative parser. Its own DOM builder with a
// callback searches the parent object for a discarded member at the end of every object, which
// made an object of N objects cost N^2; this one places each value once.
class Builder {
 public:
  Builder(std::size_t max_depth, Repeats repeats, std::size_t level, std::initializer_list<std::string_view> keys)
      : m_max_depth(max_depth), m_repeats(repeats), m_level(level), m_keys(keys) {}

  Json take() { return std::move(m_root); }

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
  bool string(Json::string_t& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return m_open.pop_back(), true; }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return m_open.pop_back(), true; }
  bool key(Json::string_t& name) {
    m_key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool open(Json container) {
    if (m_open.size() >= m_max_depth) return false;
    Json* placed = place_at(std::move(container));
    if (placed == nullptr) return false;
    m_open.push_back(placed);
    return true;
  }
  bool place(Json value) { return place_at(std::move(value)) != nullptr; }

  // Puts `value` where the next value goes; null when a refused repeat is met.
  Json* place_at(Json value) {
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& parent = *m_open.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto [member, added] = parent.get_ref<Json::object_t&>().try_emplace(std::move(m_key));
    if (!added && refuses_repeat(member->first)) return nullptr;
    member->second = std::move(value);  // a repeat that is allowed keeps the later value
    return &member->second;
  }

  bool refuses_repeat(const std::string& name) const {
    if (m_repeats != Repeats::RefusedAtLevel || m_open.size() != m_level) return false;
    return m_keys.size() == 0 || std::find(m_keys.begin(), m_keys.end(), name) != m_keys.end();
  }

  const std::size_t m_max_depth;
  const Repeats m_repeats;
  const std::size_t m_level;
  const std::initializer_list<std::string_view> m_keys;
  Json m_root;
  std::vector<Json*> m_open;  // each points into its parent, which nothing moves while it is open
  std::string m_key;
};

std::optional<Json> parse(std::string_view text, std::size_t max_depth, Repeats repeats, std::size_t level,
                          std::initializer_list<std::string_view> keys) {
  Builder builder(max_depth, repeats, level, keys);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false))
    return std::nullopt;
  return builder.take();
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

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string to_compact_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string to_indented_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmo
