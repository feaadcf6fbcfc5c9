#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::url {

// The percent-encode sets of the URL Standard, each a superset of the one before it
// (except SpecialQuery, which adds "'" to Query).
enum class EncodeSet : unsigned char {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,
};

// True when `byte` must be written as "%XX" in the given set. Bytes 0x80 and up always are.
bool needs_encoding(unsigned char byte, EncodeSet set);

// Appends `input` to `out`, percent-encoding the bytes of `set` as upper-case "%XX".
// With `space_as_plus`, a space becomes "+" (the form-urlencoded serializer).
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus = false);

// Replaces every "%" followed by two hexadecimal digits by that byte; other bytes stay as they are.
std::string percent_decode(std::string_view input);

// Appends `input` to `out`, replacing each ill-formed UTF-8 sequence by U+FFFD the way the
// Encoding Standard's UTF-8 decoder does.
void append_utf8_replacing_invalid(std::string& out, std::string_view input);

// One step of that decoder at `at` (before the end of `input`): the code point that starts there,
// or U+FFFD for the ill-formed sequence there, and the bytes it takes (at least one).
struct Utf8Unit {
  char32_t code_point;
  std::size_t length;
};
Utf8Unit next_utf8_unit(std::string_view input, std::size_t at);

}  // namespace velmo::url
