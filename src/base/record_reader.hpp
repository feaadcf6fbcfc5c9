#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace velmo {

// Reads the members of a record that comes as a JSON object (by name; other names are ignored) or
// as a JSON array of its values in member order. Error texts name the member, never its value.
// Borrows `json` and `names` for its own lifetime.
class RecordReader {
 public:
  // `names` lists the members in order; an array must hold at least `least_values` and at most
  // names.size() values. `record` names the record in the error texts.
  static Result<RecordReader> open(const Json& json, std::span<const std::string_view> names, std::size_t least_values,
                                   std::string_view record);

  // The member at `index`, or null when it is absent (JSON null is present).
  const Json* find(std::size_t index) const;

  // Required, of the given type.
  Result<std::string> text(std::size_t index) const;
  Result<std::int64_t> integer(std::size_t index) const;
  Result<const Json*> any(std::size_t index) const;  // JSON null is a value
  // Absent or JSON null gives none.
  Result<std::optional<std::string>> optional_text(std::size_t index) const;
  Result<std::optional<std::int64_t>> optional_integer(std::size_t index) const;
  std::optional<Json> optional_any(std::size_t index) const;
  // Absent gives `otherwise`; JSON null is refused.
  Result<bool> boolean_or(std::size_t index, bool otherwise) const;

  // "missing field `name`" and "`name` must be <expected>".
  Error missing(std::size_t index) const;
  Error wrong_type(std::size_t index, std::string_view expected) const;

 private:
  RecordReader(const Json& json, std::span<const std::string_view> names) : m_json(&json), m_names(names) {}

  const Json* m_json;
  std::span<const std::string_view> m_names;
};

// Reads a JSON array with `read` (json -> Result<T>); the error names the index of the first bad
// entry as "<entry> <index>: ...". `list` says what was expected: "expected a list of <list>".
template <class T, class Reader>
Result<std::vector<T>> read_list(const Json& json, Reader&& read, std::string_view list, std::string_view entry) {
  if (!json.is_array()) return Error{"expected a list of " + std::string(list)};
  std::vector<T> values;
  values.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    auto value = read(json[i]);
    if (!value.ok()) return Error{std::string(entry) + " " + std::to_string(i) + ": " + value.error().message};
    values.push_back(value.release_value());
  }
  return values;
}

}  // namespace velmo
