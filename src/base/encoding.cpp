#include "base/encoding.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "base/verify.hpp"

namespace velmo {
namespace {
struct SodiumInit {
  SodiumInit() { VELMO_VERIFY(sodium_init() >= 0); }
};
void ensure_sodium() { static const SodiumInit init; }
}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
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
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velmo
