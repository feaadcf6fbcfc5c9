/*
 * Converts one label between code points and Punycode's ASCII form, using the variable-length
 * integers of RFC 3492. Both directions step through the same states (code point n, a position
 * counter and a bias that adapt recomputes after each code point), so a change to one needs the
 * same change in the other. The encoder appends to its output and the decoder clears it first;
 * after a false result either may hold partial text.
 */
#include "url/punycode.hpp"

#include <cstdint>
#include <limits>

namespace velmo::url {
namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  // Each division by 35 raises the bias by one digit position (36), until delta is at most 455.
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char encode_digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

int decode_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

}  // namespace

bool punycode_encode(std::u32string_view label, std::string& out) {
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  std::uint32_t basic = 0;
  for (char32_t c : label) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++basic;
    }
  }
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  const auto length = static_cast<std::uint32_t>(label.size());
  while (handled < length) {
    std::uint32_t m = kMax;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Checked before multiplying, so delta cannot wrap. For "bücher", five basic letters are
    // handled and m is 252, which makes delta (252 - 128) * 6 = 744.
    if (m - n > (kMax - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        // In "bücher" the "b" has raised delta to 745 by now. The thresholds 1, 1 and 26 then give
        // the digits 10, 21 and 0, so the result is "bcher-kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = threshold(k, bias);
          if (q < t) break;
          out += encode_digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += encode_digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

bool punycode_decode(std::string_view encoded, std::u32string& out) {
  out.clear();
  const std::size_t last_dash = encoded.rfind('-');
  std::size_t pos = 0;
  // The last dash is the delimiter, because the basic part may contain dashes of its own.
  if (last_dash != std::string_view::npos) {
    for (std::size_t i = 0; i < last_dash; ++i) {
      const auto c = static_cast<unsigned char>(encoded[i]);
      if (c >= 0x80) return false;
      out += static_cast<char32_t>(c);
    }
    pos = last_dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < encoded.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= encoded.size()) return false;
      const int digit = decode_digit(encoded[pos++]);
      if (digit < 0) return false;
      const auto d = static_cast<std::uint32_t>(digit);
      if (d > (kMax - i) / w) return false;
      i += d * w;
      const std::uint32_t t = threshold(k, bias);
      if (d < t) break;
      if (w > kMax / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMax - n) return false;
    // Here i combines code point and position: 745 with count 6 adds 124 to n, giving 252, and
    // leaves 745 % 6 = 1 as the insert index. The remainder is below count, so it is at most the
    // current length.
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

}  // namespace velmo::url
