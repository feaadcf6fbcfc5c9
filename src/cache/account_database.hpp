#pragma once

#include <mutex>

#include "cache/caches.hpp"
#include "cache/connection.hpp"

namespace velmo::cache {

// One account's open connection behind its connection lock. Shared by the registry and the jobs
// that run on it; the connection closes when the last of them lets go.
class AccountDatabase {
 public:
  explicit AccountDatabase(Connection connection) : m_connection(std::move(connection)) {}
  AccountDatabase(const AccountDatabase&) = delete;
  AccountDatabase& operator=(const AccountDatabase&) = delete;

  // Held for the whole of one job; the connection's only protection (it has no SQLite mutex).
  std::mutex& lock() { return m_lock; }
  // Only while holding `lock()`.
  Connection& connection() { return m_connection; }

 private:
  std::mutex m_lock;
  Connection m_connection;
};

}  // namespace velmo::cache
