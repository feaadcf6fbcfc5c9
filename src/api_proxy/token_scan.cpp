/*
 * Decides cheaply whether an answer body is worth a full read by swap_refresh_tokens.
 * may_hold_refresh_token walks the text from value_start, tracks the nesting depth and jumps over
 * strings with string_end, judging only keys at depth 1. The result is a hint and does not prove
 * that the text is JSON.
 */
#include "api_proxy/token_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmo::api_proxy {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes the scan stops at outside strings; all others are skipped by one look-up each.
constexpr auto kStructural = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'"', '{', '}', '[', ']', ','}) table[c] = true;
  return table;
}();

}  // namespace

bool is_token_name(std::string_view name) {
  return name == "refreshToken" || name == "refresh_token";
}

std::size_t value_start(std::string_view body) {
  const std::size_t from = body.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  // With nothing but white space the search gives npos, which min turns into the body's size, the
  // value callers test for.
  return std::min(body.find_first_not_of(kJsonSpace, from), body.size());
}

// Quotes are found by memchr, long strings at its speed.
std::size_t string_end(std::string_view text, std::size_t at) {
  const char* const begin = text.data();
  std::size_t from = at + 1;
  while (from < text.size()) {
    const void* found = std::memchr(begin + from, '"', text.size() - from);
    if (found == nullptr) break;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    // Counts the backslashes right before the quote: one escapes it, while two escape each other
    // and leave the quote as the end.
    std::size_t run = quote;
    while (run > from && begin[run - 1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote;
    from = quote + 1;
  }
  return std::string_view::npos;
}

bool may_hold_refresh_token(std::string_view body) {
  const std::size_t start = value_start(body);
  if (start == body.size() || body[start] != '{') return false;
  std::size_t depth = 0;
  bool key_next = false;  // the next string at depth 1 is a key
  // Not returned at the first find, since an unterminated string or a surplus closing bracket
  // further on still makes the answer no.
  bool candidate = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  for (std::size_t i = start; i < body.size(); ++i) {
    while (i < body.size() && !kStructural[bytes[i]]) ++i;
    if (i == body.size()) break;
    switch (body[i]) {
      case '"': {
        const std::size_t end = string_end(body, i);
        if (end == std::string_view::npos) return false;  // not JSON: nothing would change
        if (depth == 1 && key_next) {
          key_next = false;
          const std::string_view key = body.substr(i + 1, end - i - 1);
          const bool escaped = key.find('\\') != std::string_view::npos;
          if (escaped || is_token_name(key)) {
            const auto value = body.find_first_not_of(" \t\r\n:", end + 1);
            // Only a string value that is not already a handle is swapped.
            if (value != std::string_view::npos && body[value] == '"' &&
                !body.substr(value + 1).starts_with(kHandlePrefix))
              candidate = true;
          }
        }
        // Continues after the closing quote, so brackets and commas inside strings never count.
        i = end;
        break;
      }
      case '{':
      case '[':
        // In {"a":{"b":1},"c":2} the first brace sets key_next, the inner one leaves it false, and
        // the comma at depth 1 sets it again for "c".
        key_next = ++depth == 1;
        break;
      case '}':
      case ']':
        if (depth == 0) return false;
        --depth;
        break;
      case ',':
        key_next = depth == 1;
        break;
      default:
        break;
    }
  }
  return candidate;
}

}  // namespace velmo::api_proxy
