#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo {

// Standard base64 with padding.
std::string base64_encode(std::span<const unsigned char> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}
// The same text by table, for bytes that are no secret and may be many (an answer body of up to
// 64 MiB). Its time depends on the bytes, so a secret goes through base64_encode.
std::string base64_encode_fast(std::string_view bytes);
// Strict: the standard alphabet, padding required, no white space, no stray bits.
std::optional<std::string> base64_decode(std::string_view text);
// Whether base64_decode takes `text`, told without decoding it: a text too long to decode can be
// judged by its characters before its size.
bool is_base64(std::string_view text);
// The number of bytes a text that is_base64 takes decodes to.
std::size_t base64_decoded_size(std::string_view text);

std::string hex_encode(std::span<const unsigned char> bytes);

// Fills `out` from the operating system's random source.
void random_bytes(std::span<unsigned char> out);

// Milliseconds since the Unix epoch from the system clock; 0 before 1970.
std::uint64_t now_millis();

// 1 to 128 bytes of ASCII letters, digits, "-" and "_": safe in a file name, a secret key and a
// notification tag.
bool is_valid_account_id(std::string_view id);

}  // namespace velmo
