#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace velmo::vault {

// Every secret of a vault, ascending by the bytes of the key. Values are wiped when replaced,
// removed or dropped; keys name secrets and are not secret themselves.
using Entries = std::map<std::string, SecretString, std::less<>>;

// The payload: the compact JSON object of `entries` ("{}" when empty), built straight into a wiping
// buffer so that no plain copy of a value is left on the heap. Keys and values must be UTF-8.
SecretString serialise_payload(const Entries& entries);

// Reads a decrypted payload: one JSON object whose values are all strings, white space around it
// allowed, a repeated key keeping its last value. Values are decoded straight into wiping buffers.
// The error names what is wrong and its byte offset.
Result<Entries> parse_payload(std::span<const unsigned char> payload);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF):
// the only texts a JSON payload can carry.
bool is_valid_utf8(std::string_view text);

}  // namespace velmo::vault
