#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace velmo::shell {

// Reads one command's arguments by key. Every failure is the complete answer text
// "invalid args `{key}` for command `{name}`: {reason}"; a reason never quotes the value.
//
// A structured value (any(), record(), optional_record(), text_list()) nested deeper than
// kMaxJsonDepth is refused before anything copies or walks it: the page controls the nesting, and
// copying, comparing and writing JSON recurse.
class CommandArgs {
 public:
  // Borrows the name and the payload for its own lifetime. The payload is mutable because the
  // secret accessors take their value out of it.
  CommandArgs(std::string_view command, Json& payload) : m_command(command), m_object(&payload) {}

  std::string_view command() const { return m_command; }

  Result<std::string> text(std::string_view key) const;
  // A text moved out of the payload instead of copied, for a large value read once (an
  // attachment's content); the payload holds null under the key afterwards.
  Result<std::string> taken_text(std::string_view key);
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  // A signed 64-bit integer; absent or null gives none.
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<Json> any(std::string_view key) const;
  // As any(), but moved out of the payload instead of copied, for a large value read once (a
  // policy report); the payload holds null under the key afterwards.
  Result<Json> taken(std::string_view key);

  // A text that is a secret (a token, a passphrase). It is moved into a wiping string and the
  // payload's own copy is wiped and released, so no unwiped copy outlives the decoding.
  Result<SecretString> secret(std::string_view key);
  // As secret(); absent or null gives none.
  Result<std::optional<SecretString>> optional_secret(std::string_view key);

  // An optional named record: absent or null gives none.
  template <class Reader>
  auto optional_record(std::string_view key, Reader&& reader) const
      -> Result<std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
    const Json* value = VELMO_TRY(member(key, Required::No));
    if (value == nullptr || value->is_null()) return std::optional<T>();
    VELMO_TRY(check_depth(key, *value));
    auto read = reader(*value);
    if (!read.ok()) return fail(key, read.error().message);
    return std::optional<T>(read.release_value());
  }

  // A named record, read by its owner's reader, whose error text becomes the reason.
  template <class Reader>
  auto record(std::string_view key, Reader&& reader) const -> decltype(reader(std::declval<const Json&>())) {
    const Json* value = VELMO_TRY(member(key, Required::Yes));
    VELMO_TRY(check_depth(key, *value));
    auto read = reader(*value);
    if (!read.ok()) return fail(key, read.error().message);
    return read;
  }

 private:
  enum class Required { No, Yes };
  // The member under `key`; null pointer when it is absent and optional.
  Result<Json*> member(std::string_view key, Required required) const;
  Result<void> check_depth(std::string_view key, const Json& value) const;
  Error fail(std::string_view key, std::string_view reason) const;
  Error type_error(std::string_view key, const Json& value, std::string_view expected) const;

  std::string_view m_command;
  Json* m_object;
};

}  // namespace velmo::shell
