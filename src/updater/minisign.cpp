/*
 * Reads minisign keys and signature files and checks a block of bytes against them with libsodium.
 * The parsers split the text into lines, decode base64 to an exact length and cut fixed fields out
 * of the result. verify_signature then checks the data first and the trusted comment second.
 * signed_for_version takes the comment as it stands, so its answer carries weight after
 * verify_signature has succeeded for the same signature.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/encoding.hpp"

namespace velmo::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign's own bounds on a comment line; anything longer was not written by it.
constexpr std::size_t kMaxLineBytes = 8192;
constexpr std::size_t kMaxSignatureLines = 4;

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Splits at LF, dropping a CR before it; nothing when there are more than `max_lines` lines or
// one is too long. A final LF ends the last line and starts none.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    if (lines.size() == max_lines) return std::nullopt;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

// The exact length is what keeps the callers' fixed offsets in bounds. A bare key line arrives
// without passing through split_lines, so its length is bounded here before it is decoded.
std::optional<std::string> decode_line(std::string_view line, std::size_t expected_bytes) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != expected_bytes) return std::nullopt;
  return bytes;
}

// Reads N bytes whatever the length of `from`, which must hold at least that many.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& to, std::string_view from) {
  std::copy_n(from.begin(), N, to.begin());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const Error malformed{"the update key is not a minisign public key"};
  // Blank lines after the key would otherwise count against the limit of two lines.
  text = trim_blanks(text);
  std::string_view line = text;
  if (text.starts_with(kUntrustedPrefix)) {
    const auto lines = split_lines(text, 2);
    if (!lines || lines->size() != 2) return malformed;
    line = (*lines)[1];
  }
  // These 42 bytes are the algorithm at offset 0, the key id at 2 and the key at 10.
  const auto bytes = decode_line(line, 2 + 8 + 32);
  if (!bytes || !bytes->starts_with("Ed")) return malformed;
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

// Unlike the key, this text is not trimmed: a blank line before or after the four makes it
// malformed.
Result<Signature> parse_signature(std::string_view text) {
  const Error malformed{"the update signature is malformed"};
  const auto lines = split_lines(text, kMaxSignatureLines);
  if (!lines || lines->size() != kMaxSignatureLines) return malformed;
  if (!(*lines)[0].starts_with(kUntrustedPrefix) || !(*lines)[2].starts_with(kTrustedPrefix)) return malformed;

  const auto signature_line = decode_line((*lines)[1], 2 + 8 + 64);
  if (!signature_line) return malformed;
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Error{"the update signature uses an unknown algorithm"};
  const auto global = decode_line((*lines)[3], 64);
  if (!global) return malformed;

  Signature signature;
  signature.prehashed = algorithm == "ED";
  copy_into(signature.key_id, std::string_view(*signature_line).substr(2, 8));
  copy_into(signature.signature, std::string_view(*signature_line).substr(10, 64));
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  copy_into(signature.global, *global);
  return signature;
}

Result<void> verify_signature(const PublicKey& key, const Signature& signature, std::string_view data) {
  // Repeated calls are fine: sodium_init answers 1 when the library is already set up, so a
  // negative result alone means failure.
  if (sodium_init() < 0) return Error{"the signature check could not start"};
  if (key.key_id != signature.key_id) return Error{"the update is signed with another key"};

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, which makes this BLAKE2b-512; the null key of length 0
    // asks for the unkeyed hash.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return Error{"the update's signature does not match it"};

  // Built with an explicit length because signature bytes may be zero. Signing the 64 bytes
  // together with the comment ties the comment to this signature, so one from another release does
  // not verify beside it.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return Error{"the update signature's trusted comment does not match it"};
  return {};
}

bool signed_for_version(const Signature& signature, std::string_view version) {
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    // The whole word must match, byte for byte: "version:1.2.30" does not name "1.2.3". Doubled
    // blanks give empty words, which fail the prefix test.
    if (word.starts_with("version:") && word.substr(8) == version) return true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return false;
}

}  // namespace velmo::updater
