#include "oauth/sign_in.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <memory>
#include <set>

#include "base/secret.hpp"
#include "oauth/authorize_url.hpp"
#include "oauth/callback_http.hpp"
#include "runtime/runtime.hpp"
#include "url/url.hpp"

namespace velmo::oauth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = std::shared_ptr<tcp::socket>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Far beyond any authorization URL of the service; refused before it is parsed.
constexpr std::size_t kMaxAuthorizeUrl = 16 * 1024;
// Connections served at once. Each costs at most one request head; more wait in the backlog until
// one of these is answered or reaches its deadline.
constexpr std::size_t kMaxConnections = 16;
// After an accept failure (no file descriptors left, say), before the next accept.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// One waiting sign-in: its listener, the connections being served and the outcome. Lives on its
// strand; every member is touched only there once the wait has begun.
struct Listener {
  Listener(Strand strand, SignInTiming timing) : strand(strand), timing(timing) {
    wake.expires_at(asio::steady_timer::time_point::max());
    slot_free.expires_at(asio::steady_timer::time_point::max());
  }

  // The first outcome wins; the waiting sign-in wakes to it.
  void finish(SignInOutcome result) {
    if (outcome) return;
    outcome.emplace(std::move(result));
    wake.cancel();
  }
  void close_all() {
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& socket : open) socket->close(ignored);
    slot_free.cancel();
  }

  Strand strand;
  const SignInTiming timing;
  tcp::acceptor acceptor{strand};
  asio::steady_timer wake{strand};       // never expires; cancelled when the outcome is set
  asio::steady_timer slot_free{strand};  // never expires; cancelled when a connection ends
  std::string expected_state;
  std::string redirect_uri;
  std::optional<SignInOutcome> outcome;
  std::set<Socket> open;  // the connections being served
  bool closed = false;
};

SignInError refused(std::string text) {
  return {SignInError::Kind::Refused, std::move(text)};
}
SignInError failed(const boost::system::error_code& error) {
  return {SignInError::Kind::Failed, error.message()};
}

// Whether the callback's state is the expected one, in time independent of where they differ.
bool is_expected_state(const std::optional<std::string>& state, std::string_view expected) {
  return state && state->size() == expected.size() &&
         sodium_memcmp(state->data(), expected.data(), expected.size()) == 0;
}

// Writes the whole answer; a failure is ignored, as the browser may already have gone.
asio::awaitable<void> answer(tcp::socket& socket, std::string_view status, std::string_view body) {
  const std::string text = http_answer(status, body);
  co_await asio::async_write(socket, asio::buffer(text), as_result);
}

// Reads one request head within the connection's deadline and answers it. Only a callback with
// the expected state ends the sign-in; anything else is answered (or dropped) and the listener
// goes on.
asio::awaitable<void> serve(std::shared_ptr<Listener> listener, Socket socket) {
  struct Leave {
    Listener& listener;
    const Socket& socket;
    ~Leave() {
      listener.open.erase(socket);
      listener.slot_free.cancel();
    }
  } leave{*listener, socket};

  // The whole head, not each read, is bounded in time, so a client that trickles bytes cannot
  // hold its slot longer than a silent one.
  asio::steady_timer deadline(listener->strand);
  deadline.expires_after(listener->timing.connection_deadline);
  deadline.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](const boost::system::error_code& error) {
    if (error) return;
    boost::system::error_code ignored;
    if (auto expired = weak.lock()) expired->close(ignored);
  });

  SecretString head;  // may hold the authorization code
  {
    SecretBytes chunk(kReadChunk);  // wiped however the reading ends
    do {
      const auto [error, read] = co_await socket->async_read_some(asio::buffer(chunk.data(), chunk.size()), as_result);
      if (error || read == 0) co_return;  // closed without an answer
      head.append({reinterpret_cast<const char*>(chunk.data()), read});
    } while (!head_complete(head.view()));
  }

  auto request = read_callback_request(head.view());
  boost::system::error_code ignored;
  if (!request) {
    co_await answer(*socket, "404 Not Found", "");
    socket->close(ignored);
    co_return;
  }
  if (!is_expected_state(request->state, listener->expected_state)) {
    co_await answer(*socket, "400 Bad Request", render_oauth_page(PageOutcome::Failed));
    socket->close(ignored);
    co_return;
  }
  const bool signed_in = request->code && !request->error;
  co_await answer(*socket, "200 OK", render_oauth_page(signed_in ? PageOutcome::SignedIn : PageOutcome::Failed));
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  listener->finish(OAuthCallback{std::move(request->code), std::move(*request->state), std::move(request->error),
                                 listener->redirect_uri});
}

// A connection task that throws (out of memory) ends that connection only.
void ignore_failure(std::exception_ptr) {}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener) {
  while (!listener->closed) {
    if (listener->open.size() >= kMaxConnections) {
      co_await listener->slot_free.async_wait(as_result);
      continue;
    }
    auto [error, accepted] = co_await listener->acceptor.async_accept(as_result);
    if (listener->closed) co_return;
    if (error) {
      asio::steady_timer pause(listener->strand, kAcceptRetry);
      co_await pause.async_wait(as_result);
      continue;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    listener->open.insert(socket);
    asio::co_spawn(listener->strand, serve(listener, std::move(socket)), ignore_failure);
  }
}

// Runs on the listener's strand until the first of: the callback, the cancel signal, the time.
asio::awaitable<SignInOutcome> wait_for_callback(std::shared_ptr<Listener> listener,
                                                 std::shared_ptr<CancelSender> cancel) {
  const std::weak_ptr<Listener> weak = listener;
  // Detached however this frame ends, also when the runtime is torn down under it.
  struct Detach {
    CancelSender& sender;
    ~Detach() { sender.detach(); }
  } detach{*cancel};
  const bool attached = cancel->attach([weak, strand = listener->strand] {
    asio::post(strand, [weak] {
      if (auto waiting = weak.lock()) waiting->finish(SignInError{SignInError::Kind::Cancelled, {}});
    });
  });
  if (!attached) listener->finish(SignInError{SignInError::Kind::Cancelled, {}});

  asio::steady_timer deadline(listener->strand);
  deadline.expires_after(listener->timing.callback_wait);
  deadline.async_wait([weak](const boost::system::error_code& error) {
    if (error) return;
    if (auto waiting = weak.lock()) waiting->finish(SignInError{SignInError::Kind::TimedOut, {}});
  });

  asio::co_spawn(listener->strand, accept_loop(listener), ignore_failure);
  while (!listener->outcome) co_await listener->wake.async_wait(as_result);
  deadline.cancel();
  listener->close_all();
  co_return std::move(*listener->outcome);
}

}  // namespace

std::string error_text(const SignInError& error) {
  switch (error.kind) {
    case SignInError::Kind::Refused:
      return "refused: " + error.text;
    case SignInError::Kind::Failed:
      return "failed: " + error.text;
    case SignInError::Kind::TimedOut:
      return "timed-out";
    case SignInError::Kind::Cancelled:
      break;
  }
  return "cancelled";
}

OrderedJson callback_json(const OAuthCallback& callback) {
  OrderedJson out;
  out["code"] = callback.code ? OrderedJson(std::string(callback.code->view())) : OrderedJson(nullptr);
  out["state"] = callback.state;
  out["error"] = callback.error ? OrderedJson(*callback.error) : OrderedJson(nullptr);
  out["redirectUri"] = callback.redirect_uri;
  return out;
}

asio::awaitable<SignInOutcome> sign_in(OAuthFlow& flow, framework::AppHandle& app, asio::io_context& io,
                                       asio::thread_pool& blocking, std::string service_origin,
                                       std::string authorize_url) {
  if (authorize_url.size() > kMaxAuthorizeUrl) co_return refused("not the server's authorization URL");
  auto parsed = url::parse(authorize_url);
  if (!parsed.ok()) co_return refused("not a URL");

  auto cancel = std::make_shared<CancelSender>();
  {
    const std::lock_guard hold(flow.mutex);
    auto previous = std::exchange(flow.pending_cancel, cancel);
    if (previous) previous->fire();
  }

  auto checked = check_authorize_url(parsed.release_value(), service_origin);
  if (!checked.ok()) co_return refused(checked.error().message);
  AuthorizeRequest request = checked.release_value();

  auto listener = std::make_shared<Listener>(asio::make_strand(io), flow.timing);
  boost::system::error_code error;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener->acceptor.open(loopback.protocol(), error);
  if (!error) listener->acceptor.bind(loopback, error);
  if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return failed(error);
  const auto bound = listener->acceptor.local_endpoint(error);
  if (error) co_return failed(error);
  listener->redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port()) + std::string(kCallbackPath);
  listener->expected_state = std::move(request.expected_state);

  const std::string browser_url = append_redirect_uri(request.url, listener->redirect_uri);
  auto opened = co_await runtime::on_pool(
      blocking, [&]() -> Result<void> { return app.open_url(browser_url); },
      [] { return Error{"the browser could not be started"}; });  // a bug in the opener
  if (!opened.ok()) co_return SignInError{SignInError::Kind::Failed, opened.error().message};

  co_return co_await asio::co_spawn(listener->strand, wait_for_callback(listener, std::move(cancel)),
                                    asio::use_awaitable);
}

void cancel_sign_in(OAuthFlow& flow) {
  std::shared_ptr<CancelSender> pending;
  const std::lock_guard hold(flow.mutex);
  pending = std::move(flow.pending_cancel);
  if (pending) pending->fire();
}

}  // namespace velmo::oauth
