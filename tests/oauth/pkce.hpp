#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

// The page's half of PKCE, which tests play: a verifier of 32 random bytes and its S256
// challenge, both base64url without padding.
namespace velmo::testing {

inline std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline std::string pkce_verifier() {
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  return base64url(bytes.data(), bytes.size());
}

inline std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

// An authorization URL on `origin` that passes every check, with `state`.
inline std::string authorize_url(std::string_view origin, std::string_view state) {
  return std::string(origin) + "/oauth/authorize?client_id=velmo-mail-desktop&response_type=code" +
         "&code_challenge=" + pkce_challenge(pkce_verifier()) +
         "&code_challenge_method=S256&state=" + std::string(state) + "&scope=mail";
}

}  // namespace velmo::testing
