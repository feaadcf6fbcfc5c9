/*
 * Percent-encodes and decodes URL text, and reads UTF-8 while replacing ill-formed bytes. The
 * encoding rules are worked out at compile time into a 256-entry table, which the single-byte test
 * and the bulk encoder both consult by the set's number. The UTF-8 half is one stepping function,
 * called by the appending loop until the input is used up.
 */
#include "url/percent_encoding.hpp"

#include <array>
#include <cstdint>

namespace velmo::url {
namespace {

constexpr bool contains(std::string_view chars, int byte) {
  for (char c : chars) {
    if (static_cast<unsigned char>(c) == byte) return true;
  }
  return false;
}

// Each set spelled out in full, so the table can be checked against the standard line by line.
constexpr bool in_set(int b, EncodeSet set) {
  // The chain query, path, userinfo, component grows by what each string adds, so a character
  // added to one also lands in the later ones. Fragment stands outside it: it holds the backquote,
  // which Query lacks, and not '#'.
  const bool c0 = b < 0x20 || b > 0x7e;
  const bool query = c0 || contains(" \"#<>", b);
  const bool path = query || contains("?^`{}", b);
  const bool userinfo = path || contains("/:;=@[\\]|", b);
  const bool component = userinfo || contains("$%&+,", b);
  switch (set) {
    case EncodeSet::C0Control:
      return c0;
    case EncodeSet::Fragment:
      return c0 || contains(" \"<>`", b);
    case EncodeSet::Query:
      return query;
    case EncodeSet::SpecialQuery:
      return query || b == '\'';
    case EncodeSet::Path:
      return path;
    case EncodeSet::Userinfo:
      return userinfo;
    case EncodeSet::Component:
      return component;
    case EncodeSet::FormUrlencoded:
      return component || contains("!'()~", b);
  }
  return true;
}

// One bit per set; bit n set means "encode in set n".
constexpr std::array<std::uint8_t, 256> make_table() {
  // The enum's values serve as bit numbers 0 to 7, so the eight sets fill the byte exactly; a
  // ninth would need a wider element type.
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    for (int set = 0; set <= static_cast<int>(EncodeSet::FormUrlencoded); ++set) {
      if (in_set(b, static_cast<EncodeSet>(set))) table[b] |= static_cast<std::uint8_t>(1u << set);
    }
  }
  return table;
}

constexpr auto kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool needs_encoding(unsigned char byte, EncodeSet set) {
  return (kTable[byte] >> static_cast<int>(set)) & 1u;
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus) {
  const unsigned bit = 1u << static_cast<int>(set);
  std::size_t run = 0;  // start of the bytes that go out unchanged
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    // Tested before the table, so with `space_as_plus` a space becomes "+" even in a set that
    // leaves spaces alone, such as C0Control.
    const bool plus = space_as_plus && byte == ' ';
    if (!plus && !(kTable[byte] & bit)) continue;
    out.append(input.data() + run, i - run);
    run = i + 1;
    if (plus) {
      out += '+';
    } else {
      const char encoded[3] = {'%', kHex[byte >> 4], kHex[byte & 0xf]};
      out.append(encoded, 3);
    }
  }
  out.append(input.data() + run, input.size() - run);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input, so a "%" among the last two bytes is copied as it is.
    // Decoded bytes are not scanned again: "%2541" gives "%41".
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_value(input[i + 1]);
      const int low = hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

Utf8Unit next_utf8_unit(std::string_view input, std::size_t at) {
  constexpr char32_t kReplacement = 0xFFFD;
  auto byte = [&input](std::size_t i) { return static_cast<unsigned char>(input[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  int needed = 0;
  // These bounds hold for the second byte only. The narrowed ones shut out overlong forms (E0,
  // F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07. E2 82 AC gives 2, then 0x82, then
  // 0x20AC.
  char32_t code_point = lead & (0x3F >> needed);
  std::size_t j = at + 1;
  int seen = 0;
  while (seen < needed && j < input.size()) {
    const unsigned char next = byte(j);
    // The refused byte is not consumed, so the next step reads it as a lead: E2 82 41 yields one
    // U+FFFD of length 2, then "A".
    if (next < lower || next > upper) break;
    lower = 0x80;
    upper = 0xBF;
    code_point = code_point << 6 | (next & 0x3F);
    ++j;
    ++seen;
  }
  // An incomplete sequence: the bytes taken so far form one maximal subpart.
  return {seen == needed ? code_point : kReplacement, j - at};
}

void append_utf8_replacing_invalid(std::string& out, std::string_view input) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < input.size();) {
    const auto unit = next_utf8_unit(input, i);
    // A well-formed U+FFFD is the same three bytes as the replacement.
    out += unit.code_point == 0xFFFD ? kReplacement : input.substr(i, unit.length);
    i += unit.length;
  }
}

}  // namespace velmo::url
