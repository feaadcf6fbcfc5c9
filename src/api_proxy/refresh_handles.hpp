#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace velmo::api_proxy {

// Refresh tokens that the proxy took out of the service's answers, each under a one-time handle
// ("rth_" and 32 lower-case hex digits) that the interface sees instead. A handle works once and
// for less than `kHandleLifetime`; at most `kMaxHandles` live at a time. Every token that leaves
// the table without being handed out is wiped. Safe to use from any thread.
class RefreshHandles {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kHandleLifetime{600};
  static constexpr std::size_t kMaxHandles = 32;

  // `clock` is the monotonic clock the ages are measured on; tests pass their own.
  explicit RefreshHandles(Clock clock = &std::chrono::steady_clock::now);

  // Keeps `token` under a fresh handle and answers the handle. First drops the expired entries and
  // then the oldest ones until there is room, so the table holds at most `kMaxHandles` afterwards.
  std::string store(SecretString token);

  // Drops the expired entries, then removes the entry under `handle` (exact match) and hands its
  // token over; nothing when there is no such entry.
  std::optional<SecretString> take(std::string_view handle);

  std::size_t size() const;

 private:
  struct Entry {
    SecretString token;
    std::chrono::steady_clock::time_point stored_at;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);  // with m_mutex held

  Clock m_clock;
  mutable std::mutex m_mutex;  // guards m_entries; held only for the map work, never across I/O
  std::map<std::string, Entry, std::less<>> m_entries;
};

// The exchange that `store_token` and session refresh make: the token behind `handle`, once.
inline std::optional<SecretString> take_refresh_handle(RefreshHandles& handles, std::string_view handle) {
  return handles.take(handle);
}

}  // namespace velmo::api_proxy
