#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/invocation.hpp"

namespace velmo::shell {

// Reads one command's arguments by key. Every failure is the complete answer text
// "invalid args `{key}` for command `{name}`: {reason}"; a reason never quotes the value.
class CommandArgs {
 public:
  // Borrows the name and the payload for its own lifetime.
  CommandArgs(std::string_view command, const std::variant<Json, BytesPayload>& payload)
      : m_command(command), m_object(std::get_if<Json>(&payload)) {}
  CommandArgs(std::string_view command, const Json& payload) : m_command(command), m_object(&payload) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> integer_or_null(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<Json> any(std::string_view key) const;

  // An optional named record: absent or null gives none.
  template <class Reader>
  auto optional_record(std::string_view key, Reader&& reader) const
      -> Result<std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
    auto value = member(key, Required::No);
    if (!value.ok()) return value.release_error();
    if (value.value() == nullptr || value.value()->is_null()) return std::optional<T>();
    auto read = reader(*value.value());
    if (!read.ok()) return fail(key, read.error().message);
    return std::optional<T>(read.release_value());
  }

  // A named record, read by its owner's reader, whose error text becomes the reason.
  template <class Reader>
  auto record(std::string_view key, Reader&& reader) const -> decltype(reader(std::declval<const Json&>())) {
    auto value = member(key, Required::Yes);
    if (!value.ok()) return value.release_error();
    auto read = reader(*value.value());
    if (!read.ok()) return fail(key, read.error().message);
    return read;
  }

 private:
  enum class Required { No, Yes };
  // The member under `key`; null pointer when it is absent and optional.
  Result<const Json*> member(std::string_view key, Required required) const;
  Error fail(std::string_view key, std::string_view reason) const;
  Error type_error(std::string_view key, const Json& value, std::string_view expected) const;

  std::string_view m_command;
  const Json* m_object;  // null: the call carried a bytes payload
};

}  // namespace velmo::shell
