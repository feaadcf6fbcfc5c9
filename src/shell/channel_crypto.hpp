#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace velmo::shell {

inline constexpr std::size_t kChannelNonceBytes = 12;
inline constexpr std::size_t kChannelTagBytes = 16;

// A call's nonce as the isolation frame writes it: the epoch the native side gave the frame's page
// when it served it (4 bytes), then the number of the call within that page, counted from 0
// (8 bytes), both big-endian. Under one key no two calls share a nonce, and each call can be
// remembered in a few bits.
struct ChannelNonce {
  std::uint32_t epoch = 0;
  std::uint64_t counter = 0;
};
std::string encode_channel_nonce(ChannelNonce nonce);
std::optional<ChannelNonce> decode_channel_nonce(std::string_view bytes);

// Refuses every call seen before, in bounded memory. Per epoch it keeps the highest counter seen and
// a window of the kWindow counters up to it (calls overtake each other a little, because the frame
// seals them asynchronously); a counter below the window is refused. It keeps at most kEpochs
// epochs: to make room it drops the lowest one and raises a floor, below which every epoch is
// refused. O(1) per call, no allocation. Not thread-safe on its own.
class ReplayGuard {
 public:
  static constexpr std::size_t kWindow = 1024;
  static constexpr std::size_t kEpochs = 8;

  // True when the call is new, which marks it seen; false for a replay or a call too old to tell.
  bool accept(ChannelNonce nonce);

 private:
  struct Frame {
    std::uint32_t epoch = 0;
    bool used = false;
    std::uint64_t highest = 0;    // the highest counter accepted
    std::bitset<kWindow> seen{};  // bit i: counter highest - i
  };
  std::array<Frame, kEpochs> m_frames{};
  std::uint64_t m_floor = 1;  // epoch 0 is never issued
};

// The newest epoch handed to an isolation frame page so far (0: none yet). Any thread.
using LastEpoch = std::uint32_t (*)();

// Opens the calls the isolation frame sealed with the per-start channel key: AES-256-GCM, the
// ChannelNonce above, the 16-byte tag after the ciphertext. Each nonce opens once.
class ChannelOpener {
 public:
  ChannelOpener(std::span<const unsigned char> key, LastEpoch last_epoch) : m_key(key), m_last_epoch(last_epoch) {}

  // The plaintext, wiped when dropped; nothing when the message is not a call sealed with our key
  // by a frame page we served, or a replay. `nonce` and `sealed` are the raw bytes. Any thread.
  std::optional<SecretBytes> open(std::string_view nonce, std::string_view sealed);
  // As open(), but the plaintext is written over `sealed` itself: the opened call, its first
  // bytes; nothing when it does not open. The caller wipes `sealed` on every way out, for GCM
  // writes the plaintext before it checks the tag.
  std::optional<std::span<char>> open_in_place(std::string_view nonce, std::span<char> sealed);

 private:
  // Opens `sealed` into `plain` (its size less the tag; may be `sealed` itself) and remembers the
  // nonce; false when the call does not open.
  bool open_into(std::string_view nonce, std::string_view sealed, unsigned char* plain);

  SecretBytes m_key;
  LastEpoch m_last_epoch;
  std::mutex m_mutex;  // guards m_guard
  ReplayGuard m_guard;
};

// Seals `plaintext` as the frame does; for tests and benchmarks.
std::string seal_for_test(std::span<const unsigned char> key, std::string_view nonce, std::string_view plaintext);

}  // namespace velmo::shell
