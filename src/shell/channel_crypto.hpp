#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/secret.hpp"

namespace velmo::shell {

// Opens the calls the isolation frame sealed with the per-start channel key: AES-256-GCM, a
// 12-byte nonce per call, the 16-byte tag after the ciphertext. A nonce is accepted once, so a
// recorded call cannot be sent again.
class ChannelOpener {
 public:
  explicit ChannelOpener(std::span<const unsigned char> key) : m_key(key) {}

  // The plaintext, or nothing when the message is not a call sealed with our key, or a replay.
  // `nonce` and `sealed` are the raw bytes. Any thread.
  std::optional<std::string> open(std::string_view nonce, std::string_view sealed);

 private:
  SecretBytes m_key;
  std::mutex m_mutex;  // guards m_seen
  std::unordered_set<std::string> m_seen;
};

inline constexpr std::size_t kChannelNonceBytes = 12;
inline constexpr std::size_t kChannelTagBytes = 16;

// Seals `plaintext` as the frame does; for tests.
std::string seal_for_test(std::span<const unsigned char> key, std::string_view nonce, std::string_view plaintext);

}  // namespace velmo::shell
