#include "base/encoding.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/verify.hpp"

namespace velmo {
namespace {
struct SodiumInit {
  // `sodium_init` answers 1 when the library was already set up, so only a negative result is a
  // failure.
  SodiumInit() { VELMO_VERIFY(sodium_init() >= 0); }
};
// A local static is initialised once even when several threads arrive together, so callers need no
// start-up order.
void ensure_sodium() { static const SodiumInit init; }
}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  ensure_sodium();
  // The length includes the terminating NUL: 3 bytes give 5 here and 4 characters after
  // `pop_back`.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Each 12 bits take one look-up of their two characters; six bytes are read as one word and their
// eight characters written as one.
std::string base64_encode_fast(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Both characters of each 12-bit value, the first in the low byte: stored as a word, they land
  // in text order on a little-endian machine.
  static constexpr auto kPairs = [] {
    std::array<std::uint16_t, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i)
      pairs[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                            static_cast<unsigned char>(kAlphabet[i & 63]) << 8);
    return pairs;
  }();
  static_assert(std::endian::native == std::endian::little);
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* to = out.data();
  std::size_t i = 0;
  // Eight bytes are read for the six used, so the last two of the input stay for the loop below.
  for (; i + 8 <= bytes.size(); i += 6, to += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, in + i, sizeof word);
    word = __builtin_bswap64(word);  // the first byte on top: its bits come first
    const std::uint64_t chars =
        std::uint64_t{kPairs[(word >> 52) & 4095]} | std::uint64_t{kPairs[(word >> 40) & 4095]} << 16 |
        std::uint64_t{kPairs[(word >> 28) & 4095]} << 32 | std::uint64_t{kPairs[(word >> 16) & 4095]} << 48;
    std::memcpy(to, &chars, sizeof chars);
  }
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const std::uint32_t chars = std::uint32_t{kPairs[group >> 12]} | std::uint32_t{kPairs[group & 4095]} << 16;
    std::memcpy(to, &chars, sizeof chars);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (left == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    to[0] = kAlphabet[group >> 18];
    to[1] = kAlphabet[(group >> 12) & 63];
    if (left == 2) to[2] = kAlphabet[(group >> 6) & 63];
  }
  return out;
}

// The value of each base64 character, -1 for every other byte.
constexpr auto kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

// Table-driven: the inputs are ciphertexts and file fields, never secrets in the clear, and a
// page call may carry megabytes of them.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const bool pad = last && k >= 4 - padding;
      const std::int8_t value = pad ? 0 : kBase64Values[static_cast<unsigned char>(text[i + k])];
      if (value < 0) return std::nullopt;  // outside the alphabet, or "=" before the end
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    if (last && padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;  // stray bits
    if (last && padding == 1 && (group & 0xFF) != 0) return std::nullopt;
    const std::size_t bytes = last ? 3 - padding : 3;
    for (std::size_t b = 0; b < bytes; ++b) out[at++] = static_cast<char>(group >> (16 - 8 * b));
  }
  return out;
}

// Whole groups of the alphabet, padding only in the last group, which decodes with no stray bits.
bool is_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const auto last = text.substr(text.size() - 4);
  text.remove_suffix(4);
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kBase64Values[static_cast<unsigned char>(c)] >= 0; }) &&
         base64_decode(last).has_value();
}

std::size_t base64_decoded_size(std::string_view text) {
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  return text.size() / 4 * 3 - padding;
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xAF becomes "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void random_bytes(std::span<unsigned char> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // Spelled out as ASCII ranges because `isalnum` depends on the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velmo
