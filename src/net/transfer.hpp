#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/curl_handles.hpp"
#include "net/fetch.hpp"

namespace velmo::net {

// A move-only callable taking the result, called at most once.
class Completion {
 public:
  Completion() = default;
  template <class F>
  explicit Completion(F f) : m_impl(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return m_impl != nullptr; }
  void operator()(FetchResult result) && {
    auto impl = std::move(m_impl);
    impl->call(std::move(result));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(FetchResult result) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(FetchResult result) override { f(std::move(result)); }
    F f;
  };
  std::unique_ptr<Base> m_impl;
};

// One request in flight: the easy handle with everything it borrows, the answer as it arrives,
// and the completion handler of the awaiting caller. Completes exactly once, from the engine's
// strand (done, failed) or from a canceller's thread; the handler runs on its own executor.
class Transfer {
 public:
  // Called once, on whatever thread completes the transfer; it must carry the result to the
  // caller's executor itself (Client::fetch posts there).
  using Handler = Completion;

  Transfer(CurlEasy easy, std::size_t max_body_bytes);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();  // wipes the bodies and header lines it still holds: they may carry tokens

  CURL* easy() const { return m_easy.get(); }

  // The curl options that point into the transfer itself: callbacks, the header list, the body.
  // False when curl refused one of them. `headers` and `connect_to` are borrowed by curl, so they
  // live here until the handle is cleaned up. A body that must not be sent twice (`replayable`
  // false) goes out through a read callback that cannot rewind: when a reused connection closes
  // before any answer, curl then fails the transfer instead of sending the body again.
  bool bind(CurlList headers, CurlList connect_to, std::optional<std::string> body, bool replayable);

  void set_handler(Handler handler);

  // Every address curl is about to open a connection to is first given to `check`, on the engine's
  // strand; false refuses it. The transfer keeps its own copy, so it may outlive the client.
  bool check_addresses(std::function<bool(const boost::asio::ip::address&)> check);
  bool may_connect_to(const boost::asio::ip::address& address) const { return m_address_check(address); }

  // Request::wants_body, asked at the final answer's headers; unset reads every body.
  void ask_before_body(std::function<bool(const Response& head)> wants_body);
  // The request asks for no answer body (HEAD): the Content-Length it announces is not a body's.
  void ask_no_body() { m_no_body = true; }

  // Engine strand: curl could not have the transfer's socket watched. True the first time.
  bool mark_unwatched() { return !std::exchange(m_unwatched, true); }
  bool unwatched() const { return m_unwatched; }

  // Engine strand: curl finished the transfer with `code`.
  void finished(CURLcode code);
  // Any thread: completes with `error` unless already complete. True when this call completed it.
  bool fail(FetchError error);
  bool complete() const { return m_complete.load(); }

  // Curl callbacks, on the engine's strand.
  std::size_t on_header(std::string_view line);
  std::size_t on_body(std::string_view data);
  std::size_t on_read(char* into, std::size_t room);

 private:
  bool finish(FetchResult result);

  CurlEasy m_easy;
  CurlList m_headers;              // CURLOPT_HTTPHEADER borrows it until m_easy is cleaned up
  CurlList m_connect_to;           // CURLOPT_CONNECT_TO borrows it likewise
  std::string m_request_body;      // CURLOPT_POSTFIELDS borrows it likewise
  std::size_t m_request_sent = 0;  // engine strand only: how much the read callback gave curl
  std::function<bool(const boost::asio::ip::address&)> m_address_check;  // engine strand, once set

  const std::size_t m_max_body_bytes;
  Response m_response;          // engine strand only
  bool m_too_large = false;     // engine strand only
  bool m_headers_done = false;  // engine strand only: the blank line after the headers came
  bool m_head_only = false;     // engine strand only: m_wants_body declined the body
  bool m_no_body = false;       // set before the engine has it
  bool m_unwatched = false;     // engine strand only
  // Engine strand, once set.
  std::function<bool(const Response&)> m_wants_body;

  std::atomic<bool> m_complete{false};
  std::mutex m_mutex;  // guards m_handler; never held while the handler runs
  Handler m_handler;
};

}  // namespace velmo::net
