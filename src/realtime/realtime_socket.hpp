#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop_core/app_handle.hpp"
#include "realtime/connections.hpp"

namespace velmo::realtime {

// The largest server text reported as an event; longer ones are dropped, the connection stays.
inline constexpr std::size_t kMaxEventTextBytes = 65'536;
// The largest server message read at all (text or binary); a longer one fails the connection
// (closed with 1006). What is not reported is discarded as it arrives, never held whole.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// How the socket reaches the server: the API client's settings, so both trust and reach the same.
struct SocketSettings {
  std::optional<std::string> user_agent;  // a valid header value (no control byte but TAB); none: not sent
  std::optional<std::string> ca_file;     // PEM of the authorities to trust instead of the system's
  std::vector<std::string> connect_to;    // curl's "HOST:PORT:TO-HOST:TO-PORT" entries
};

// Registers a connection under `id` (a newer one replaces an older, which closes with 1000),
// starts its task and waits until the task has finished the WebSocket handshake or failed.
// `url` is a checked "wss" URL. The task runs on a strand of the caller's io_context; it reports
// server texts and its end as "realtime://event" to the view labelled "main" through `app`, which
// must outlive it. Errors: "network: timed out" (the connections' deadline passed), "network: "
// and the failure's description, "network: the connection ended". On an error no entry of this
// connection stays; an entry a newer connection put under the id is left alone.
boost::asio::awaitable<Result<void>> open_connection(std::shared_ptr<RealtimeConnections> connections,
                                                     framework::AppHandle& app, std::string id, std::string url,
                                                     SocketSettings settings);

}  // namespace velmo::realtime
