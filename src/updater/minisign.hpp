#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmo::updater {

// A minisign public key: always Ed25519 ("Ed"), named by an 8-byte key id.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// A minisign signature file. `prehashed` ("ED") signs the BLAKE2b-512 digest of the file, the
// legacy form ("Ed") the file itself; `global` signs `signature` followed by `trusted_comment`.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global{};
};

// The key as minisign writes it: the whole key file ("untrusted comment: …" and the key line) or
// the key line alone (base64 of "Ed", the key id and the key). White space around it is ignored.
Result<PublicKey> parse_public_key(std::string_view text);

// The signature file as minisign writes it: "untrusted comment: …", the base64 signature line,
// "trusted comment: …" and the base64 global signature, each line ended by LF (CR LF allowed, the
// last line end optional).
Result<Signature> parse_signature(std::string_view text);

// Checks that `signature` is `key`'s signature of `data`, and its trusted comment too. Verifies
// nothing before the key ids match.
Result<void> verify_signature(const PublicKey& key, const Signature& signature, std::string_view data);

// Whether the trusted comment names `version` as one of its blank- or tab-separated words
// "version:<version>".
bool signed_for_version(const Signature& signature, std::string_view version);

}  // namespace velmo::updater
