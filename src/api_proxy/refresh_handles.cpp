/*
 * Keeps refresh tokens in memory under random handles, so that a handle can be passed around in
 * place of the token. A token goes in through store() and comes out at most once through take(),
 * which removes it. Both drop expired entries first, under the one mutex.
 */
#include "api_proxy/refresh_handles.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"

namespace velmo::api_proxy {

RefreshHandles::RefreshHandles(Clock clock) : m_clock(std::move(clock)) {}

// Does not lock; the caller must hold m_mutex. An entry exactly kHandleLifetime old is already
// dropped.
void RefreshHandles::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(m_entries, [&](const auto& item) { return now - item.second.stored_at >= kHandleLifetime; });
}

std::string RefreshHandles::store(SecretString token) {
  std::array<unsigned char, 16> random{};
  random_bytes(random);
  std::string handle = "rth_" + hex_encode(random);

  const std::lock_guard lock(m_mutex);
  const auto now = m_clock();
  drop_expired(now);
  // Makes room before the insert, oldest first, so the map never exceeds kMaxHandles.
  while (m_entries.size() >= kMaxHandles) {
    auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
      return a.second.stored_at < b.second.stored_at;
    });
    m_entries.erase(oldest);
  }
  m_entries.insert_or_assign(handle, Entry{std::move(token), now});
  return handle;
}

std::optional<SecretString> RefreshHandles::take(std::string_view handle) {
  const std::lock_guard lock(m_mutex);
  drop_expired(m_clock());
  auto found = m_entries.find(handle);
  if (found == m_entries.end()) return std::nullopt;
  SecretString token = std::move(found->second.token);
  m_entries.erase(found);
  return token;
}

std::size_t RefreshHandles::size() const {
  const std::lock_guard lock(m_mutex);
  // Expired entries still count until the next store() or take().
  return m_entries.size();
}

}  // namespace velmo::api_proxy
