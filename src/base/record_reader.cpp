/*
 * Gives typed access to one JSON record, whether its members come by name or by position. open
 * settles the shape once; after that the getters reach a member through find, which hides the two
 * forms from them. They differ in what they make of an absent member, of JSON null and of a wrong
 * type, and failures come back as an Error.
 */
#include "base/record_reader.hpp"

namespace velmo {

Result<RecordReader> RecordReader::open(const Json& json, std::span<const std::string_view> names,
                                        std::size_t least_values, std::string_view record) {
  // Only arrays are counted: an object that lacks a required member passes here and fails in that
  // member's getter. With 3 names and least_values 2, an array of 1 or 4 values gives "expected 2
  // to 3 values in ...".
  if (json.is_array() && (json.size() < least_values || json.size() > names.size())) {
    std::string expected = least_values == names.size()
                               ? std::to_string(least_values)
                               : std::to_string(least_values) + " to " + std::to_string(names.size());
    return Error{"expected " + expected + " values in " + std::string(record)};
  }
  if (!json.is_object() && !json.is_array()) return Error{std::string(record) + " must be an object or an array"};
  return RecordReader(json, names);
}

const Json* RecordReader::find(std::size_t index) const {
  // An array may be shorter than the names, so an index past its end is an absent trailing member.
  if (m_json->is_array()) return index < m_json->size() ? &(*m_json)[index] : nullptr;
  // The span does not check `index`, which must be below the number of names.
  const auto found = m_json->find(m_names[index]);
  return found == m_json->end() ? nullptr : &*found;
}

Error RecordReader::missing(std::size_t index) const {
  return Error{"missing field `" + std::string(m_names[index]) + "`"};
}

Error RecordReader::wrong_type(std::size_t index, std::string_view expected) const {
  return Error{"`" + std::string(m_names[index]) + "` must be " + std::string(expected)};
}

Result<std::string> RecordReader::text(std::size_t index) const {
  const Json* value = find(index);
  if (value == nullptr) return missing(index);
  if (!value->is_string()) return wrong_type(index, "a text");
  return value->get<std::string>();
}

Result<std::int64_t> RecordReader::integer(std::size_t index) const {
  const Json* value = find(index);
  if (value == nullptr) return missing(index);
  const auto number = as_int64(*value);
  if (!number) return wrong_type(index, "a 64-bit signed integer");
  return *number;
}

Result<const Json*> RecordReader::any(std::size_t index) const {
  const Json* value = find(index);
  if (value == nullptr) return missing(index);
  // Points into the borrowed JSON, so it must not outlive it.
  return value;
}

Result<std::optional<std::string>> RecordReader::optional_text(std::size_t index) const {
  const Json* value = find(index);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return wrong_type(index, "a text or null");
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::int64_t>> RecordReader::optional_integer(std::size_t index) const {
  const Json* value = find(index);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  const auto number = as_int64(*value);
  if (!number) return wrong_type(index, "a 64-bit signed integer or null");
  return number;
}

std::optional<Json> RecordReader::optional_any(std::size_t index) const {
  const Json* value = find(index);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // Copies the whole value, unlike any, so the result may outlive the JSON.
  return *value;
}

Result<bool> RecordReader::boolean_or(std::size_t index, bool otherwise) const {
  const Json* value = find(index);
  if (value == nullptr) return otherwise;
  if (!value->is_boolean()) return wrong_type(index, "true or false");
  return value->get<bool>();
}

}  // namespace velmo
