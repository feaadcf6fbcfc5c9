#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "image_proxy/image_rules.hpp"
#include "net/client.hpp"
#include "url/url.hpp"

namespace velmo::image_proxy {

namespace asio = boost::asio;

inline constexpr std::string_view kImageUserAgent = "Mozilla/5.0 (compatible; VelmoMail)";
inline constexpr std::string_view kImagePolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";
// Fetches at once; the rest wait their turn, so a mail with many large images holds a few of them.
inline constexpr std::size_t kMaxFetchesInFlight = 6;

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
// Blocking name resolution: every address of `host` in the resolver's order, with `port`.
using Resolver = std::function<Result<Endpoints>(const std::string& host, std::uint16_t port)>;
// Whether a connection may be made to an address.
using AddressRule = std::function<bool(const asio::ip::address&)>;

// The system resolver (getaddrinfo). Blocks.
Result<Endpoints> resolve_with_system(const std::string& host, std::uint16_t port);

// Resolves on `blocking` and keeps, in order, the endpoints whose address `allow` accepts; none
// left is the error "no public address".
asio::awaitable<Result<Endpoints>> resolve_public_addresses(asio::thread_pool& blocking, const Resolver& resolve,
                                                            const AddressRule& allow, std::string host,
                                                            std::uint16_t port);

// An answer of the image scheme: headers in the order they are sent.
struct ImageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A bodiless answer with only "cache-control" "no-store".
ImageAnswer image_error_response(int status);

struct ImageClientOptions {
  Resolver resolve = resolve_with_system;
  AddressRule allow_address = [](const asio::ip::address& address) { return is_public_address(address); };
  std::optional<std::string> ca_file;  // the system's store when absent
  std::size_t max_in_flight = kMaxFetchesInFlight;
  // For the whole fetch, every redirect hop and body included.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
};

// Waiting room for a bounded number of holders. A waiter whose cancel signal fires leaves.
class FetchSlots : public std::enable_shared_from_this<FetchSlots> {
 public:
  explicit FetchSlots(std::size_t limit) : m_limit(limit) {}
  // True once a slot is held; false when `cancel` fired first.
  asio::awaitable<bool> acquire(std::shared_ptr<CancelSignal> cancel);
  void release();
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t id = 0;
    asio::any_io_executor home;        // where the waiter resumes
    std::function<void(bool)> resume;  // resumes the waiter in place, so only ever on `home`
  };
  void withdraw(std::uint64_t id);

  const std::size_t m_limit;
  mutable std::mutex m_mutex;  // guards everything below; never held while a waiter resumes
  std::size_t m_held = 0;
  std::uint64_t m_next_id = 0;
  std::vector<Waiter> m_waiting;  // oldest first
};

// The image client: direct connections only, to addresses the rule allows, each redirect hop
// checked again; only image answers of at most kMaxImageBytes come back as 200.
class ImageClient {
 public:
  ImageClient(net::Engine& engine, asio::thread_pool& blocking, ImageClientOptions options);

  // Always answers: 200 with the image, or 413, 415 or 502 as image_error_response. Waits for a
  // slot first; cancelled while waiting or fetching, it answers 502 (nobody is listening).
  asio::awaitable<ImageAnswer> fetch(url::Url url, std::shared_ptr<CancelSignal> cancel = nullptr);

  const FetchSlots& slots() const { return *m_slots; }

 private:
  asio::awaitable<ImageAnswer> fetch_holding(url::Url url, const std::shared_ptr<CancelSignal>& cancel);
  asio::awaitable<net::FetchResult> send(const url::Url& url, const std::shared_ptr<CancelSignal>& cancel);

  asio::thread_pool& m_blocking;
  const ImageClientOptions m_options;
  net::Client m_client;
  std::shared_ptr<FetchSlots> m_slots;
};

}  // namespace velmo::image_proxy
