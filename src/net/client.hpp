#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "net/engine.hpp"
#include "net/fetch.hpp"

namespace velmo::net {

enum class ProxyPolicy {
  FromEnvironment,  // as curl reads them: http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY (and case variants)
  None,             // always direct, whatever the environment says
};

// Everything that distinguishes one client from another. The product builds one per use (the API
// client, the image client, the updater); tests point one at the loopback fake with `ca_file` and
// `connect_to`. Nothing here is read from the environment but the proxies, when asked to.
struct ClientOptions {
  std::string user_agent;
  // The URL schemes this client may fetch, in curl's form ("https", "http,https"); a request of
  // another scheme fails with `RequestFailed` before anything is sent.
  std::string protocols = "https";
  // A PEM file of the certificate authorities to trust instead of the system's store.
  std::optional<std::string> ca_file;
  // Entries in curl's CONNECT_TO form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": a request for
  // HOST:PORT connects there instead, keeping the URL's host for TLS and the Host header.
  std::vector<std::string> connect_to;
  ProxyPolicy proxy = ProxyPolicy::FromEnvironment;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};         // from the start of connecting to the last body byte
  std::size_t max_response_bytes = std::size_t{64} << 20;  // exactly this many are allowed
  // When set, asked inside the engine (on a thread running its io_context) for every address a
  // connection is about to be opened to; false refuses that address (curl tries the next one or
  // fails with `CouldNotConnect`). A reused connection was checked when it was opened.
  std::function<bool(const boost::asio::ip::address&)> address_check{};
};

// An HTTP client on an engine. It never follows a redirect, adds no Referer and no
// "Expect: 100-continue", verifies TLS peers, and reuses the engine's connections. Safe to use
// from any number of threads at once. It may outlive its engine: a call made after the engine is
// gone completes with `Cancelled`.
class Client {
 public:
  Client(Engine& engine, ClientOptions options);

  // Sends `request` and reads the whole answer, any status being a response. Completes on the
  // caller's executor. Before anything is sent, a header name that is empty or holds a control
  // byte, white space or ":", or a value with a byte below 32 other than TAB or the byte 127, gives
  // `RequestFailed`. An answer announcing a Content-Length above the limit gives `TooLarge` before
  // its body is read; a body growing past the limit gives `TooLarge` as soon as it does. Both
  // apply only to a body the request asked for: none for "HEAD", else one its `wants_body` (when
  // set) accepted.
  // `cancel` may fire from any thread: the call then completes at once with `Cancelled` and the
  // transfer is dropped with its connection. A null `cancel` means the call cannot be cancelled.
  boost::asio::awaitable<FetchResult> fetch(Request request, std::shared_ptr<CancelSignal> cancel = nullptr);

  const ClientOptions& options() const { return m_options; }

 private:
  Engine::Handle m_engine;
  const ClientOptions m_options;
};

// True when `value` may be sent as a header value: no byte below 32 but TAB, and no 127.
bool is_sendable_header_value(std::string_view value);

}  // namespace velmo::net
