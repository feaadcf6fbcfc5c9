#pragma once

#include <string>
#include <string_view>

namespace velmo::url {

// Punycode (RFC 3492) of one label, without the "xn--" prefix. Both answer false on input that
// has no Punycode form (overflow, a digit out of range, a non-basic code point in the encoded form).
bool punycode_encode(std::u32string_view label, std::string& out);
bool punycode_decode(std::string_view encoded, std::u32string& out);

}  // namespace velmo::url
