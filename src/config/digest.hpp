#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "base/encoding.hpp"

namespace velmo::config {

// The policy source that allows exactly `text`: "'sha256-" + base64 of its SHA-256 + "'"
// (53 characters). Used by the asset generator at build time and by the policy at run time.
inline std::string sha256_source(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return "'sha256-" + base64_encode(digest) + "'";
}

}  // namespace velmo::config
