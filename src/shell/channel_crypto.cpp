/*
 * Decrypts and authenticates messages with AES-256-GCM through OpenSSL, and refuses a nonce that
 * has already been accepted. Opening checks the sizes, decrypts, verifies the tag and only then
 * records the nonce under the lock; every failure gives the same empty result. The sealing
 * function produces the layout that opening expects.
 */
#include "shell/channel_crypto.hpp"

#include <openssl/evp.h>

#include <memory>

namespace velmo::shell {
namespace {

// Lets the early returns below release the OpenSSL context without cleanup code.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::optional<std::string> ChannelOpener::open(std::string_view nonce, std::string_view sealed) {
  // A message of exactly 16 bytes is allowed: it is a bare tag over an empty plaintext.
  if (nonce.size() != kChannelNonceBytes || sealed.size() < kChannelTagBytes || m_key.size() != 32)
    return std::nullopt;
  // With 100 sealed bytes, the first 84 are ciphertext and the last 16 the tag.
  const auto ciphertext = sealed.substr(0, sealed.size() - kChannelTagBytes);
  const auto tag = sealed.substr(ciphertext.size());
  Cipher cipher(EVP_CIPHER_CTX_new());
  if (!cipher) return std::nullopt;
  std::string plain(ciphertext.size(), '\0');
  int length = 0, final_length = 0;
  // The order matters: the nonce length is set before the key and nonce, and the tag before the
  // final step, which is where it is verified. Until that step succeeds, `plain` holds
  // unauthenticated bytes and must not leave this function.
  if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, m_key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<unsigned char*>(bytes(tag))) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(length + final_length));
  const std::lock_guard hold(m_mutex);
  // Recorded only after the tag has verified, so a forged message can neither use up a nonce nor
  // grow the set. Insert and test are one step under the lock, so of two threads with the same
  // message one wins.
  if (!m_seen.emplace(nonce).second) return std::nullopt;
  return plain;
}

std::string seal_for_test(std::span<const unsigned char> key, std::string_view nonce, std::string_view plaintext) {
  Cipher cipher(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kChannelTagBytes, '\0');
  int length = 0, final_length = 0;
  EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), bytes(nonce));
  EVP_EncryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes(plaintext),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &final_length);
  // The tag exists only after the final step; it goes right behind the ciphertext.
  EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kChannelTagBytes),
                      out.data() + plaintext.size());
  return out;
}

}  // namespace velmo::shell
