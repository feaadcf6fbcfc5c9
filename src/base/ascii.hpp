#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace velmo {

// A-Z as a-z and every other byte as it is, whatever the locale: for the protocol words (schemes,
// host names, header names, file extensions) that compare without case in ASCII alone.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z lowered.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `a` and `b` are the same once A-Z are lowered in both.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace velmo
