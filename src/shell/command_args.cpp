/*
 * Turns the members of a command's JSON object into C++ values, or into an Error naming the
 * command and the key. Each getter finds its member through member(), checks the stored JSON type
 * without converting between kinds, and passes a failure up with VELMO_TRY. The plain getters copy
 * and leave the payload as it was; the taking and secret ones set the member to null, so the order
 * of reads matters when a key is read twice.
 */
#include "shell/command_args.hpp"

#include <limits>

#include "base/secret.hpp"

namespace velmo::shell {
namespace {

// Names the kind and not the content, so a type error about a secret argument does not carry its
// value.
const char* kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating point number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "a value of another kind";
  }
}

}  // namespace

Error CommandArgs::fail(std::string_view key, std::string_view reason) const {
  return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(m_command) +
               "`: " + std::string(reason)};
}

// A string given for `capBytes` of `cache_trim` reads: invalid args `capBytes` for command
// `cache_trim`: invalid type: a string, expected i64.
Error CommandArgs::type_error(std::string_view key, const Json& value, std::string_view expected) const {
  return fail(key, std::string("invalid type: ") + kind_of(value) + ", expected " + std::string(expected));
}

// Answers a pointer into the payload, through which the taking getters write although this method
// is const. A null pointer means an absent optional key; a key present with JSON null gives a
// valid pointer, so callers test for both. A payload that is not an object counts as having no
// keys.
Result<Json*> CommandArgs::member(std::string_view key, Required required) const {
  Json& object = *m_object;
  if (object.is_object()) {
    const auto found = object.find(key);
    if (found != object.end()) return &*found;
  }
  if (required == Required::No) return static_cast<Json*>(nullptr);
  return fail(key, "command " + std::string(m_command) + " missing required key " + std::string(key));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::Yes));
  if (!value->is_string()) return type_error(key, *value, "a string");
  return value->get<std::string>();
}

Result<std::string> CommandArgs::taken_text(std::string_view key) {
  Json* value = VELMO_TRY(member(key, Required::Yes));
  if (!value->is_string()) return type_error(key, *value, "a string");
  // A moved-from string has unspecified content; the null put in its place makes a second read
  // fail with a type error instead of returning leftovers.
  std::string text = std::move(value->get_ref<std::string&>());
  *value = nullptr;
  return text;
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::No));
  // Absent and null both mean no value, while an empty string is a value.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return type_error(key, *value, "a string");
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::Yes));
  if (!value->is_boolean()) return type_error(key, *value, "a boolean");
  return value->get<bool>();
}

Result<std::uint64_t> CommandArgs::u64(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::Yes));
  // is_number_integer() is also true for unsigned values, so these go first: read as int64, one
  // above the signed maximum would look negative.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  if (value->is_number_integer()) return fail(key, "invalid value: a negative integer, expected u64");
  return type_error(key, *value, "u64");
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::Yes));
  const bool integer = value->is_number_integer() || value->is_number_unsigned();
  if (!integer) return type_error(key, *value, "u32");
  // Each stored form is compared in its own type: 4294967295 passes and 4294967296 fails the
  // unsigned test, while -1 fails the signed one instead of being read as a huge unsigned number.
  if (value->is_number_unsigned() ? value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                  : value->get<std::int64_t>() < 0)
    return fail(key, "invalid value: an integer out of range, expected u32");
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

Result<void> CommandArgs::check_depth(std::string_view key, const Json& value) const {
  if (within_json_depth(value, kMaxJsonDepth)) return {};
  return fail(key, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

Result<std::int64_t> CommandArgs::i64(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::Yes));
  // optional_i64() answers null with an empty optional, which the dereference below must not meet.
  // A missing key has already failed in member().
  if (value->is_null()) return type_error(key, *value, "i64");
  const auto number = VELMO_TRY(optional_i64(key));
  return *number;
}

Result<std::optional<std::int64_t>> CommandArgs::optional_i64(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::No));
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  // Must precede the conversion: 9223372036854775808 is an integer to the test below too, and
  // would come out negative as int64.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
    return fail(key, "invalid value: an integer out of range, expected i64");
  if (!value->is_number_integer()) return type_error(key, *value, "i64");
  return std::optional<std::int64_t>(value->get<std::int64_t>());
}

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::Yes));
  if (!value->is_array()) return type_error(key, *value, "a sequence");
  VELMO_TRY(check_depth(key, *value));
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const auto& element : *value) {
    // One wrong element fails the whole list, and the error names the list's key, not the
    // position: ["a", 3] reports an integer where a string was expected.
    if (!element.is_string()) return type_error(key, element, "a string");
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

Result<Json> CommandArgs::any(std::string_view key) const {
  const Json* value = VELMO_TRY(member(key, Required::Yes));
  // Checked before the copy, because copying a Json recurses once per level. Any kind of value
  // passes, null included; only a missing key or too much depth fails.
  VELMO_TRY(check_depth(key, *value));
  return *value;
}

Result<Json> CommandArgs::taken(std::string_view key) {
  Json* value = VELMO_TRY(member(key, Required::Yes));
  VELMO_TRY(check_depth(key, *value));
  // Moves the whole tree out without copying it. Since null is an accepted value here, taking the
  // same key again succeeds and gives null.
  return std::exchange(*value, nullptr);
}

namespace {

// Copies the string into a wiping one, then wipes it and drops it from the payload.
SecretString take_text(Json& value) {
  auto& text = value.get_ref<std::string&>();
  SecretString secret(text);
  // Wipe before the assignment below: that frees the string's memory, and the characters could no
  // longer be reached.
  wipe(text);
  value = nullptr;
  return secret;
}

}  // namespace

Result<SecretString> CommandArgs::secret(std::string_view key) {
  Json* value = VELMO_TRY(member(key, Required::Yes));
  if (!value->is_string()) return type_error(key, *value, "a string");
  // The type check above is a precondition of take_text(), whose get_ref throws on anything but a
  // string. On a type error the payload is left untouched.
  return take_text(*value);
}

Result<std::optional<SecretString>> CommandArgs::optional_secret(std::string_view key) {
  Json* value = VELMO_TRY(member(key, Required::No));
  // After a successful read the member is null, so reading the key again lands here and answers
  // empty, where secret() would answer a type error.
  if (value == nullptr || value->is_null()) return std::optional<SecretString>();
  if (!value->is_string()) return type_error(key, *value, "a string");
  return std::optional<SecretString>(take_text(*value));
}

}  // namespace velmo::shell
