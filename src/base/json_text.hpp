#pragma once

// JSON text that needs no tree: a writer that produces exactly the bytes of to_compact_json, and
// the types that let an answer carry text it did not build, without parsing it first.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velmo {

// A view of text that is one JSON value written exactly as to_compact_json writes the value it
// parses to: no blanks, members sorted by name and never repeated, strings escaped and numbers
// written as the writer does, nested at most kMaxJsonDepth levels. That is the form our saves
// store, so a stored text in this form is the answer's text as it stands. Made only by the check.
class CompactJson {
 public:
  // The check: one pass, no tree, a stack of kMaxJsonDepth levels at most. None for any other text,
  // valid JSON in another form included (white space, unsorted members, "1E2", "\u0041").
  static std::optional<CompactJson> check(std::string_view text);
  std::string_view view() const { return m_text; }

 private:
  explicit CompactJson(std::string_view text) : m_text(text) {}
  std::string_view m_text;
};

class JsonWriter;

// A stored text of one JSON value, made ready to go into an answer as the value it parses to: the
// text as it stands when it is CompactJson (what our saves write), else the value parse_json reads
// from it (white space, unsorted or repeated members of another writer's text).
class StoredJson {
 public:
  // None when parse_json would refuse the text: not JSON, or nested deeper than kMaxJsonDepth.
  // Borrows `text`, which must outlive the StoredJson.
  static std::optional<StoredJson> read(std::string_view text);

 private:
  friend class JsonWriter;
  StoredJson() = default;
  std::optional<CompactJson> m_compact;
  Json m_parsed;
};

// Compact JSON text, valid by construction: the product of a JsonWriter, or a value written.
class JsonText {
 public:
  // to_compact_json of the value.
  static JsonText of(const Json& value) { return JsonText(to_compact_json(value)); }
  static JsonText of(const OrderedJson& value) { return JsonText(to_compact_json(value)); }

  std::string_view view() const { return m_text; }
  std::string release() && { return std::move(m_text); }

 private:
  friend class JsonWriter;
  explicit JsonText(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

// Writes one JSON value as compact text, the same bytes as to_compact_json of the same value
// (invalid UTF-8 in a string replaced as it replaces it). Values, keys and containers are written
// in document order; a key goes before each member's value. A misuse (a value where a key belongs,
// an unclosed container at the end) is a bug and stops the program.
class JsonWriter {
 public:
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& optional_integer(std::optional<std::int64_t> value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& compact(CompactJson text);  // as it stands
  JsonWriter& stored(const StoredJson& text);
  // The value as to_compact_json writes it, members sorted by name. Walks with a stack of its own.
  JsonWriter& value(const Json& value);

  JsonText finish() &&;

 private:
  enum class Level : std::uint8_t { ArrayFirst, ArrayNext, ObjectFirstKey, ObjectNextKey, ObjectValue };
  void before_value();
  void after_value();
  void append_string(std::string_view text);
  void append_number(const Json& number);
  // `size` bytes more of the text, to be written by the caller.
  [[gnu::always_inline]] char* room(std::size_t size) {
    if (m_out.size() - m_used < size) grow(size);
    char* const at = m_out.data() + m_used;
    m_used += size;
    return at;
  }
  [[gnu::noinline]] void grow(std::size_t size);
  void put(char c) { *room(1) = c; }
  void append(const char* text, std::size_t size) { std::memcpy(room(size), text, size); }

  std::string m_out;  // its first m_used bytes are the text; the rest is room
  std::size_t m_used = 0;
  std::vector<Level> m_levels;
  bool m_done = false;  // the top value is written
};

// to_compact_json(value) by the writer above: the same text, written faster.
std::string write_compact_json(const Json& value);

}  // namespace velmo
