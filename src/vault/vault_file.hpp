#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "vault/payload.hpp"

namespace velmo::vault {

// The file "secrets.vault": a JSON envelope around the whole map of secrets, sealed with
// XChaCha20-Poly1305 under a key that Argon2id derives from the passphrase.
//
//   {"format": 1,
//    "kdf": {"algorithm": "argon2id", "memoryKib": 65536, "iterations": 3, "parallelism": 1,
//            "salt": base64 of 16 bytes},
//    "nonce": base64 of 24 bytes, fresh at every write,
//    "ciphertext": base64 of the encrypted payload and its 16-byte tag}
//
// The associated data is the compact {"format":1,"kdf":{…}} rebuilt from the parsed values, so
// changing a cost value or the salt fails authentication while white space and key order do not.

inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::uint32_t kMemoryKib = 65536;
inline constexpr std::uint32_t kIterations = 3;
inline constexpr std::uint32_t kParallelism = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMinPassphraseCharacters = 8;

// What a stored file may ask of the key derivation: four times the memory and the passes we write,
// so that a damaged file can neither exhaust memory nor hold the store lock for long.
inline constexpr std::uint32_t kMaxMemoryKib = 4 * kMemoryKib;
inline constexpr std::uint32_t kMaxIterations = 4 * kIterations;

// The vault's error texts. Read and write faults carry a detail after the prefix.
inline constexpr std::string_view kWrongPassphrase = "wrong passphrase";
inline constexpr std::string_view kPassphraseTooShort = "the passphrase is too short";
inline constexpr std::string_view kReadPrefix = "the secrets file can't be read: ";
inline constexpr std::string_view kWritePrefix = "the secrets file can't be written: ";
Error read_error(std::string_view detail);
Error write_error(std::string_view detail);
bool is_wrong_passphrase(const Error& error);

struct Kdf {
  std::string algorithm;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::string salt;  // base64
};

// The envelope as read from or written to the file.
struct Sealed {
  std::uint32_t format = 0;
  Kdf kdf;
  std::string nonce;       // base64
  std::string ciphertext;  // base64
};

// An opened vault. Lives inside one VaultBackend; its key and values are wiped when it goes.
struct OpenVault {
  std::filesystem::path path;
  Kdf kdf;  // as created or read; every seal writes it back unchanged
  SecretBytes key;
  Entries entries;
};

// The file's text: two-space indented JSON, members in the order above, LF line breaks, no final
// line break.
std::string render_sealed(const Sealed& sealed);

// Reads the envelope: any white space and key order, unknown keys skipped; a missing or repeated
// known key, a wrong type (the numbers are whole numbers from 0 to 4294967295) or trailing text
// is refused with the reason as the detail.
Result<Sealed> parse_sealed(std::string_view text);

// The associated data: {"format":1,"kdf":{"algorithm":…,"memoryKib":…,"iterations":…,
// "parallelism":…,"salt":…}}, compact.
std::string vault_header(const Kdf& kdf);

// The 32-byte key for `passphrase` (its bytes as given). Cost values and salt are checked, and
// bounded, before any work: a read error names the first fault. Blocks for the derivation
// (about a tenth of a second at the costs we write).
Result<SecretBytes> derive_vault_key(const SecretString& passphrase, const Kdf& kdf);

// Encrypts the entries under a fresh nonce and replaces the file atomically (private to the user).
// A failure is a write error; the earlier file stays whole.
Result<void> seal_vault(const OpenVault& vault);

// Reads, checks and decrypts the file at `path`. "wrong passphrase" when authentication fails (a
// wrong passphrase or an altered file); otherwise a read error. Runs the key derivation before the
// nonce and ciphertext are looked at. Never writes.
Result<OpenVault> open_vault(const std::filesystem::path& path, const SecretString& passphrase);

// Makes a new empty vault at `path` with a fresh salt and writes it, replacing any earlier file.
// "the passphrase is too short" below 8 characters; a read error (derivation) or a write error.
Result<OpenVault> create_vault(const std::filesystem::path& path, const SecretString& passphrase);

}  // namespace velmo::vault
