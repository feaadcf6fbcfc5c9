/*
 * Decrypts AES-256-GCM messages through OpenSSL and lets each nonce through once. open() and
 * open_in_place() differ in where the plaintext goes; both hand the work to open_into(), which
 * checks nonce and sizes, decrypts, verifies the tag and then asks the replay guard. Decryption
 * runs outside the mutex with a cipher context per call, so threads wait for each other only at
 * the guard.
 */
#include "shell/channel_crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace velmo::shell {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

// Highest byte first: epoch 1 with counter 258 becomes 00 00 00 01, then 00 00 00 00 00 00 01 02.
std::string encode_channel_nonce(ChannelNonce nonce) {
  std::string out(kChannelNonceBytes, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(nonce.epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<char>(nonce.counter >> (56 - 8 * i));
  return out;
}

std::optional<ChannelNonce> decode_channel_nonce(std::string_view bytes) {
  if (bytes.size() != kChannelNonceBytes) return std::nullopt;
  ChannelNonce nonce;
  // Where char is signed, a byte of 0x80 or more would be sign-extended and its ones would
  // overwrite the bytes already gathered; the cast prevents that.
  for (int i = 0; i < 4; ++i) nonce.epoch = nonce.epoch << 8 | static_cast<unsigned char>(bytes[i]);
  for (int i = 0; i < 8; ++i) nonce.counter = nonce.counter << 8 | static_cast<unsigned char>(bytes[4 + i]);
  return nonce;
}

bool ReplayGuard::accept(ChannelNonce nonce) {
  if (nonce.epoch < m_floor) return false;
  Frame* frame = nullptr;
  Frame* lowest = nullptr;
  for (auto& candidate : m_frames) {
    if (candidate.used && candidate.epoch == nonce.epoch) {
      frame = &candidate;
      break;
    }
    // A free slot beats a used one and is not displaced by a used one later; among used slots the
    // smallest epoch wins.
    if (lowest == nullptr || !candidate.used || (lowest->used && candidate.epoch < lowest->epoch)) lowest = &candidate;
  }
  if (frame == nullptr) {
    if (lowest->used) {
      // Room for a new epoch: the lowest one goes, and with it everything at or below it, this
      // call's own epoch too when it is the lowest.
      const std::uint32_t dropped = std::min(lowest->epoch, nonce.epoch);
      // With epochs 3 to 10 held, a call of epoch 11 evicts 3 and the floor becomes 4; a call of
      // epoch 2 is itself the lowest, so the floor becomes 3 and the slots stay as they are. The
      // sum is 64 bits wide, so dropping the largest 32-bit epoch does not wrap the floor to 0.
      m_floor = std::uint64_t{dropped} + 1;
      if (dropped == nonce.epoch) return false;
    }
    *lowest = Frame{nonce.epoch, true, nonce.counter, {}};
    lowest->seen.set(0);
    return true;
  }
  if (nonce.counter > frame->highest) {
    const std::uint64_t ahead = nonce.counter - frame->highest;
    // From highest 10 to counter 13 the bits move up by 3, so counter 10 is now bit 3 and bit 0 is
    // free for 13. A jump of kWindow or more leaves nothing of the old window.
    if (ahead >= kWindow)
      frame->seen.reset();
    else
      frame->seen <<= static_cast<std::size_t>(ahead);
    frame->seen.set(0);
    frame->highest = nonce.counter;
    return true;
  }
  const std::uint64_t behind = frame->highest - nonce.counter;
  // With highest 2000, counter 977 is 1023 behind and uses the last bit; 976 is refused. The range
  // test comes first because bitset::test throws beyond its size.
  if (behind >= kWindow || frame->seen.test(static_cast<std::size_t>(behind))) return false;
  frame->seen.set(static_cast<std::size_t>(behind));
  return true;
}

bool ChannelOpener::open_into(std::string_view nonce, std::string_view sealed, unsigned char* plain) {
  const auto parts = decode_channel_nonce(nonce);
  // A nonce naming an epoch not yet handed out was not written by a frame page we served.
  if (!parts || parts->epoch > m_last_epoch() || sealed.size() < kChannelTagBytes ||
      sealed.size() > std::size_t{INT_MAX} || m_key.size() != 32)
    return false;
  // The size check above keeps this subtraction from wrapping. A message of exactly 16 bytes is a
  // tag over an empty ciphertext.
  const auto ciphertext = sealed.substr(0, sealed.size() - kChannelTagBytes);
  const auto tag = sealed.substr(ciphertext.size());
  Cipher cipher(EVP_CIPHER_CTX_new());
  if (!cipher) return false;
  int length = 0, final_length = 0;
  // The order matters: the cipher is chosen first, the nonce length set before the nonce is given,
  // and the tag set before the final step, which compares it. The first failing call ends the
  // chain.
  if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, m_key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(cipher.get(), plain, &length, bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<unsigned char*>(bytes(tag))) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), plain + length, &final_length) != 1 ||
      static_cast<std::size_t>(length + final_length) != ciphertext.size())
    return false;
  // Only an authentic call may change what the guard remembers.
  const std::lock_guard hold(m_mutex);
  // Two threads may both decrypt the same message; the lock lets one of them record the nonce, and
  // the other gets false although its plaintext is already written.
  return m_guard.accept(*parts);
}

std::optional<SecretBytes> ChannelOpener::open(std::string_view nonce, std::string_view sealed) {
  // Must come before the buffer is sized, as the subtraction below would wrap for a shorter
  // message.
  if (sealed.size() < kChannelTagBytes) return std::nullopt;
  // GCM writes the plaintext before it checks the tag: the buffer wipes itself on every way out.
  SecretBytes plain(sealed.size() - kChannelTagBytes);
  if (!open_into(nonce, sealed, plain.data())) return std::nullopt;
  return plain;
}

std::optional<std::span<char>> ChannelOpener::open_in_place(std::string_view nonce, std::span<char> sealed) {
  // GCM decrypts in place: the ciphertext's bytes become the plaintext's, with no second buffer.
  if (!open_into(nonce, {sealed.data(), sealed.size()}, reinterpret_cast<unsigned char*>(sealed.data())))
    return std::nullopt;
  // The span points into the caller's buffer and lives no longer than it; the tag's bytes stay
  // behind its end.
  return sealed.first(sealed.size() - kChannelTagBytes);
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
  // The tag exists only after the final step. For 100 bytes of plaintext it lands at offset 100 of
  // 116.
  EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kChannelTagBytes),
                      out.data() + plaintext.size());
  return out;
}

}  // namespace velmo::shell
