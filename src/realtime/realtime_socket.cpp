#include "realtime/realtime_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <exception>

#include "base/log.hpp"
#include "config/main_label.hpp"
#include "realtime/connect_to.hpp"
#include "url/url.hpp"

namespace velmo::realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The TLS stream under the socket, with a teardown that cannot fail. Beast ends TLS after a close
// frame and would report a failed TLS shutdown in place of what the frame decided; many servers
// and load balancers cut TCP without close_notify, so that failure says nothing about the end.
class TlsLayer : public TlsStream {
 public:
  using TlsStream::TlsStream;

  // Found by Beast's websocket::stream for its next layer, before the TlsStream one it wraps.
  template <class Handler>
  friend void async_teardown(beast::role_type role, TlsLayer& layer, Handler&& handler) {
    asio::async_compose<Handler, void(error_code)>(
        [&layer, role, started = false](auto& self, error_code = {}) mutable {
          if (started) return self.complete(error_code());
          started = true;
          using beast::websocket::async_teardown;
          async_teardown(role, static_cast<TlsStream&>(layer), std::move(self));
        },
        handler, layer);
  }
};

using Socket = websocket::stream<TlsLayer>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// How long our close frame may wait for the server's, and TLS for its shutdown, before the socket
// is cut: the end must not hang on a server that stops answering.
constexpr auto kClosingTimeout = std::chrono::seconds(2);
// One read takes at most this much of a message, so a dropped one is never held whole.
constexpr std::size_t kReadPiece = 16 * 1024;

// Where the socket goes, from its URL.
struct Endpoint {
  std::string host;         // for the lookup, SNI and the certificate check; IPv6 without brackets
  std::string port;         // the explicit port or the scheme's default
  std::string host_header;  // the host with an explicit port, as the Host header carries it
  std::string target;       // path and query
};

Result<Endpoint> endpoint_of(std::string_view url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed.ok()) return Error{"the address is not a URL"};
  const url::Url& url = parsed.value();
  if (url.scheme() != "wss") return Error{"only secure sockets are supported"};
  const auto port = url.port_or_default();
  if (!url.has_host() || !port) return Error{"the address has no host"};
  Endpoint endpoint;
  std::string_view host = url.hostname();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  endpoint.host = std::string(host);
  endpoint.port = std::to_string(*port);
  endpoint.host_header = std::string(url.host());
  endpoint.target = std::string(url.pathname());
  if (const auto query = url.query()) endpoint.target += "?" + std::string(*query);
  return endpoint;
}

OrderedJson message_event(const std::string& id, std::string data) {
  OrderedJson event;
  event["kind"] = "message";
  event["id"] = id;
  event["data"] = std::move(data);
  return event;
}

OrderedJson closed_event(const std::string& id, std::uint16_t code) {
  OrderedJson event;
  event["kind"] = "closed";
  event["id"] = id;
  event["code"] = code;
  return event;
}

// The codes a close frame may carry on the wire.
bool is_wire_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// The end a close frame of the server decides. A code that may not go on the wire is a protocol
// error: Beast refuses most of them itself (bad_close_code), but lets 5000 and above by.
std::uint16_t code_of_close_frame(const websocket::close_reason& reason) {
  const auto code = static_cast<std::uint16_t>(reason.code);
  if (code == websocket::close_code::none) return 1005;  // the frame had no payload
  return is_wire_close_code(code) ? code : std::uint16_t{1002};
}

// The close code a failed read ends the connection with: the close frame's, when one came, whatever
// failed after it (the answering close frame, the end of TLS).
std::uint16_t code_of_read_failure(const error_code& ec, std::optional<std::uint16_t> close_frame_code) {
  if (close_frame_code) return *close_frame_code;
  if (ec == websocket::error::bad_close_code) return 1002;  // Beast read the frame and refused its code
  return 1006;
}

// The one-shot answer of the task to open_connection: ready, a failure's text, or nothing at all
// when the task ended without saying (sent by its guard).
class ReadySignal {
 public:
  explicit ReadySignal(const asio::any_io_executor& executor) : m_channel(executor, 1) {}

  void succeed() { send(error_code(), {}); }
  void fail(std::string text) { send(error_code(), std::move(text)); }
  void end_unset() { send(asio::error::eof, {}); }

  // Empty: ready; else the error text for the interface.
  asio::awaitable<std::optional<std::string>> wait() {
    auto [ec, text] = co_await m_channel.async_receive(as_result);
    if (ec) co_return std::string("network: the connection ended");
    if (text.empty()) co_return std::nullopt;
    co_return "network: " + text;
  }

 private:
  void send(error_code ec, std::string text) {
    if (m_sent.exchange(true)) return;
    (void)m_channel.try_send(ec, std::move(text));
  }
  std::atomic<bool> m_sent{false};
  // The error code is the channel's own too: a cancelled or closed wait reads as ended unset.
  asio::experimental::concurrent_channel<void(error_code, std::string)> m_channel;
};

// What one connection task owns and shares between its reading and its writing half. Lives on
// the task's frame; both halves run on the task's strand, so nothing here locks.
struct Task {
  std::shared_ptr<RealtimeConnections> connections;
  framework::AppHandle& app;
  std::string id;
  std::weak_ptr<Connection> own;  // the map entry this task started with, never keeping it alive
  std::shared_ptr<OutgoingQueue> queue;
  std::shared_ptr<ReadySignal> ready;

  std::optional<std::uint16_t> end_code;  // decided once, by whichever half sees the end first
  // What the server's close frame said, taken as Beast reads the frame, before it answers the
  // frame and ends TLS.
  std::optional<std::uint16_t> close_frame_code;

  // True when this call decided the end.
  bool end(std::uint16_t code) {
    if (end_code) return false;
    end_code = code;
    return true;
  }
};

// Removes the entry under `id` only while it is still `own`: a newer connection may have taken it.
void remove_own_entry(RealtimeConnections& connections, const std::string& id, const std::weak_ptr<Connection>& own) {
  std::shared_ptr<Connection> released;  // destroyed after the lock, with the map's reference gone
  {
    const std::lock_guard hold(connections.mutex);
    const auto mine = own.lock();
    const auto found = connections.connections.find(id);
    if (mine == nullptr || found == connections.connections.end() || found->second != mine) return;
    released = std::move(found->second);
    connections.connections.erase(found);
  }
}

// Marks the task over, whatever way its coroutine leaves: the queue refuses further frames, an
// open_connection still waiting learns that no answer comes, and close_all may stop waiting.
struct TaskGuard {
  Task& task;
  ~TaskGuard() {
    task.queue->close_receiver();
    task.ready->end_unset();
    const std::lock_guard hold(task.connections->mutex);
    if (--task.connections->running == 0) task.connections->all_over.notify_all();
  }
};

Result<void> trust(ssl::context& tls, const SocketSettings& settings) {
  error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error{ec.message()};
  if (settings.ca_file)
    tls.load_verify_file(*settings.ca_file, ec);
  else
    tls.set_default_verify_paths(ec);
  if (ec) return Error{"the trusted certificates could not be loaded"};
  return {};
}

// Resolves within the deadline. The lookup runs on a thread of its own that cannot be stopped;
// when the deadline passes first, its late answer goes to a channel nobody reads any more.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host, const std::string& port,
                                                             Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  using Found = asio::experimental::concurrent_channel<void(error_code, error_code, tcp::resolver::results_type)>;
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), found(executor, 1) {}
    tcp::resolver resolver;
    Found found;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->resolver.async_resolve(host, port, [lookup](error_code ec, tcp::resolver::results_type results) {
    (void)lookup->found.try_send(error_code(), ec, std::move(results));
  });
  asio::steady_timer timer(executor, deadline);
  auto first = co_await (lookup->found.async_receive(as_result) || timer.async_wait(as_result));
  if (first.index() == 1) co_return Error{"timed out"};
  auto [channel_ec, ec, results] = std::get<0>(std::move(first));
  if (channel_ec) co_return Error{channel_ec.message()};
  if (ec) co_return Error{ec.message()};
  co_return results;
}

std::string failure_text(const error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// Lookup, TCP, TLS and the upgrade, all within `deadline`.
asio::awaitable<Result<void>> connect(Socket& socket, const Endpoint& endpoint, const SocketSettings& settings,
                                      Clock::time_point deadline) {
  const auto [host, port] = connect_target(endpoint.host, endpoint.port, settings.connect_to);
  auto addresses = co_await resolve(host, port, deadline);
  if (!addresses.ok()) co_return addresses.release_error();

  auto& tcp_stream = beast::get_lowest_layer(socket);
  tcp_stream.expires_at(deadline);  // covers every read and write from here to the upgrade's answer
  auto [connect_ec, peer] = co_await tcp_stream.async_connect(addresses.value(), as_result);
  if (connect_ec) co_return Error{failure_text(connect_ec)};

  auto& tls = socket.next_layer();
  error_code address_ec;
  (void)asio::ip::make_address(endpoint.host, address_ec);
  // SNI names hosts only; an address is checked against the certificate's IP entries.
  if (address_ec && SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str()) != 1)
    co_return Error{"the host name cannot be sent"};
  tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
  auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, as_result);
  if (tls_ec) co_return Error{failure_text(tls_ec)};

  // Replaces Beast's own User-Agent, which would otherwise go out beside ours or instead of none.
  socket.set_option(websocket::stream_base::decorator([agent = settings.user_agent](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
    if (agent) request.set(beast::http::field::user_agent, *agent);
  }));
  auto [upgrade_ec] = co_await socket.async_handshake(endpoint.host_header, endpoint.target, as_result);
  if (upgrade_ec) co_return Error{failure_text(upgrade_ec)};

  // The deadline was for opening; an open connection is never timed out while idle. Beast's own
  // timer takes over, bounding only the closing handshake.
  tcp_stream.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kClosingTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  co_return Result<void>{};
}

// Server messages become events until the connection ends. Texts are gathered piece by piece up
// to the event limit; beyond it, and for binary messages, pieces are discarded as they come.
asio::awaitable<void> read_messages(Task& task, Socket& socket) {
  beast::flat_buffer buffer;
  std::string text;
  bool dropping = false;
  while (true) {
    auto [ec, bytes] = co_await socket.async_read_some(buffer, kReadPiece, as_result);
    if (task.end_code) co_return;  // the writing half ended it; whatever came since is not reported
    if (ec) {
      task.end(code_of_read_failure(ec, task.close_frame_code));
      task.queue->interrupt();
      co_return;
    }
    if (socket.got_text() && !dropping) {
      if (text.size() + buffer.size() > kMaxEventTextBytes) {
        dropping = true;
        text.clear();
        text.shrink_to_fit();
      } else {
        text += beast::buffers_to_string(buffer.data());
      }
    }
    buffer.consume(buffer.size());
    if (!socket.is_message_done()) continue;
    if (socket.got_text() && !dropping)
      (void)task.app.emit_ordered(config::kMainLabel, "realtime://event", message_event(task.id, std::move(text)));
    text.clear();
    dropping = false;
  }
}

// Queued frames go out one at a time, in order, until a close is asked for or the queue's senders
// are gone; then the close frame 1000 "done" is sent and the end is 1000.
asio::awaitable<void> write_frames(Task& task, Socket& socket) {
  Outgoing item;
  while (true) {
    const auto next = co_await task.queue->next(item);
    if (task.end_code || next == OutgoingQueue::Next::Interrupted) co_return;
    if (next == OutgoingQueue::Next::SendersGone || item.kind == Outgoing::Kind::Close) {
      task.end(1000);
      // Its outcome changes nothing: the end is 1000 whether the server answers or not.
      (void)co_await socket.async_close(websocket::close_reason(websocket::close_code::normal, "done"), as_result);
      co_return;
    }
    socket.text(true);
    auto [ec, written] = co_await socket.async_write(asio::buffer(item.text), as_result);
    if (task.end_code) co_return;
    if (ec) {
      task.end(1006);
      error_code ignored;
      beast::get_lowest_layer(socket).socket().close(ignored);  // wakes the reading half
      co_return;
    }
  }
}

asio::awaitable<void> run_connection(Task& task, std::string url, SocketSettings settings) {
  const auto deadline = Clock::now() + task.connections->connect_deadline;
  auto endpoint = endpoint_of(url);
  if (!endpoint.ok()) {
    task.ready->fail(endpoint.error().message);
    co_return;
  }
  ssl::context tls(ssl::context::tls_client);
  if (auto trusted = trust(tls, settings); !trusted.ok()) {
    task.ready->fail(trusted.error().message);
    co_return;
  }
  Socket socket(co_await asio::this_coro::executor, tls);
  socket.read_message_max(kMaxMessageBytes);
  auto opened = co_await connect(socket, endpoint.value(), settings, deadline);
  if (!opened.ok()) {
    task.ready->fail(opened.error().message);
    co_return;
  }
  socket.control_callback([&task, &socket](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) task.close_frame_code = code_of_close_frame(socket.reason());
  });
  task.ready->succeed();

  using namespace asio::experimental::awaitable_operators;
  co_await (read_messages(task, socket) && write_frames(task, socket));

  remove_own_entry(*task.connections, task.id, task.own);
  (void)task.app.emit_ordered(config::kMainLabel, "realtime://event",
                              closed_event(task.id, task.end_code.value_or(1006)));
}

asio::awaitable<void> realtime_connection(Task task, std::string url, SocketSettings settings) {
  const TaskGuard guard{task};
  try {
    co_await run_connection(task, std::move(url), std::move(settings));
  } catch (...) {  // a bug or memory exhaustion: the guard reports the end to open_connection
    log_error("a realtime connection failed internally");
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> open_connection(std::shared_ptr<RealtimeConnections> connections,
                                                     framework::AppHandle& app, std::string id, std::string url,
                                                     SocketSettings settings) {
  const auto home = co_await asio::this_coro::executor;
  const asio::any_io_executor strand = asio::make_strand(home);
  auto queue = std::make_shared<OutgoingQueue>(strand);
  auto ready = std::make_shared<ReadySignal>(home);
  std::weak_ptr<Connection> own;
  {
    auto connection = std::make_shared<Connection>(queue);
    own = connection;
    const std::lock_guard hold(connections->mutex);
    auto& entry = connections->connections[id];
    // The older connection closes as if the interface had closed it; its end is reported as 1000.
    if (entry != nullptr) (void)entry->queue().put({Outgoing::Kind::Close, {}});
    entry = std::move(connection);
    ++connections->running;
  }

  Task task{connections, app, id, own, queue, ready, std::nullopt, std::nullopt};
  asio::co_spawn(strand, realtime_connection(std::move(task), std::move(url), std::move(settings)),
                 [](const std::exception_ptr&) {});

  auto failed = co_await ready->wait();
  if (!failed) co_return Result<void>{};
  remove_own_entry(*connections, id, own);
  co_return Error{std::move(*failed)};
}

}  // namespace velmo::realtime
