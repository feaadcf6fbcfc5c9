#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api_proxy/api_proxy.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "secrets/secret_store.hpp"

namespace velmo::sessions {

// Lets one refresh per account run at a time. Two overlapping refreshes would post the same
// token; the service rotates it for the first and refuses the second as reused, which deletes the
// token the first has just stored and signs the account out.
class RefreshTurns {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class RefreshTurns;
    Turn(RefreshTurns& owner, std::string account) : m_owner(&owner), m_account(std::move(account)) {}
    RefreshTurns* m_owner;
    std::string m_account;
  };

  // Waits until no other refresh of `account` runs; the turn lasts as long as the result.
  boost::asio::awaitable<Turn> take(std::string account);

  std::size_t accounts_waiting() const;  // accounts with a refresh running or waiting

 private:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Slot {
    std::shared_ptr<Gate> gate;  // holds one value while a turn is out
    std::size_t users = 0;       // the turn's holder and its waiters
  };
  void release(const std::string& account);

  mutable std::mutex m_mutex;  // guards m_slots; never held across a wait
  std::map<std::string, Slot, std::less<>> m_slots;
};

// Trades the account's stored refresh token at the refresh endpoint `url` for a new access token
// and stores the rotated refresh token. Answers {"kind":"refreshed","accessToken","expiresAt"},
// {"kind":"refused","code","status"} (the refused token has been deleted) or {"kind":"noToken"};
// an error starting "retry: " leaves the stored token as it was. The store's steps run on `pool`.
boost::asio::awaitable<Result<OrderedJson>> session_refresh(api_proxy::ApiProxy& proxy, secrets::SecretStore& store,
                                                            RefreshTurns& turns, boost::asio::thread_pool& pool,
                                                            std::string account_id, std::string url);

}  // namespace velmo::sessions
