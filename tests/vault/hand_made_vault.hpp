#pragma once

#include <sodium.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"

namespace velmo::testing {

// A vault file made in the test straight from the byte layout with libsodium, not through the
// code under test. Cheap cost values keep the tests fast; every field can be altered after
// sealing, so the envelope can be damaged one field at a time.
struct HandMadeVault {
  std::string passphrase = "correct horse battery";
  std::uint32_t memory_kib = 1024;
  std::uint32_t iterations = 2;
  std::uint32_t parallelism = 1;
  std::vector<unsigned char> salt = std::vector<unsigned char>(16, 0x5a);
  std::vector<unsigned char> nonce = std::vector<unsigned char>(24, 0x3c);
  std::string payload = R"({"account.a.session":"tok\"en","accounts":"[\"a\"]"})";

  // Set by seal(); edit them afterwards to damage the file.
  std::string format_text = "1";
  std::string algorithm = "argon2id";
  std::string memory_text, iterations_text, parallelism_text, salt_text, nonce_text, ciphertext_text;

  std::string header() const {
    return R"({"format":1,"kdf":{"algorithm":"argon2id","memoryKib":)" + std::to_string(memory_kib) +
           R"(,"iterations":)" + std::to_string(iterations) + R"(,"parallelism":)" + std::to_string(parallelism) +
           R"(,"salt":")" + base64_encode(salt) + R"("}})";
  }

  void seal() {
    if (sodium_init() < 0) std::abort();
    unsigned char key[32];
    if (crypto_pwhash(key, sizeof key, passphrase.data(), passphrase.size(), salt.data(), iterations,
                      std::size_t{memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
      std::abort();
    const std::string aad = header();
    std::vector<unsigned char> sealed(payload.size() + 16);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data(), &length, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
        reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(), key);
    memory_text = std::to_string(memory_kib);
    iterations_text = std::to_string(iterations);
    parallelism_text = std::to_string(parallelism);
    salt_text = '"' + base64_encode(salt) + '"';
    nonce_text = '"' + base64_encode(nonce) + '"';
    ciphertext_text = '"' + base64_encode({sealed.data(), length}) + '"';
  }

  // The envelope with its keys in another order than ours, other white space and a key of its own.
  std::string file() const {
    return "{ \"ciphertext\" : " + ciphertext_text + ",\r\n\t\"nonce\":" + nonce_text +
           ", \"comment\": {\"nonce\": 1, \"nonce\": 2},\n \"kdf\": {\"salt\": " + salt_text +
           ", \"parallelism\": " + parallelism_text + ", \"iterations\": " + iterations_text +
           ", \"memoryKib\": " + memory_text + ", \"algorithm\": \"" + algorithm + "\"}, \"format\": " + format_text +
           " }\n";
  }
};

}  // namespace velmo::testing
