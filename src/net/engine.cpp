#include "net/engine.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/verify.hpp"
#include "net/curl_handles.hpp"
#include "net/transfer.hpp"

namespace velmo::net {

namespace asio = boost::asio;

namespace {

// Idle connections kept for reuse. curl's default follows the number of transfers in the multi
// handle, which falls as each completes: the last of a burst would close the connections the next
// burst needs.
constexpr long kMaxIdleConnections = 64;

// One socket curl asked to have watched. The descriptor borrows curl's socket: it is released,
// never closed, when curl stops caring for the socket or closes it.
struct Watch {
  explicit Watch(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;        // the CURL_POLL_IN and CURL_POLL_OUT bits curl asked for
  bool reading = false;  // a wait for each direction is pending
  bool writing = false;
  bool gone = false;  // released: its pending waits have nothing left to do
};

}  // namespace

// The multi handle and everything that drives it. Every job on the strand holds `mutex` while it
// works, and so does the teardown, which does not run on the strand: the strand keeps the jobs
// from waiting on one another, the mutex keeps them from running beside the teardown. curl calls
// the callbacks below only from inside those jobs (or the teardown), with the mutex held.
struct Engine::Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::io_context& io);
  ~Core();

  void start(std::shared_ptr<Transfer> transfer);
  void drop(const std::shared_ptr<Transfer>& transfer);
  void add(Transfer* key);
  void remove(const std::weak_ptr<Transfer>& weak);
  void stop();

  // Callbacks of curl, and what they do.
  static int socket_trampoline(CURL*, curl_socket_t socket, int what, void* user, void*) noexcept;
  static int timer_trampoline(CURLM*, long milliseconds, void* user) noexcept;
  static int close_socket_trampoline(void* user, curl_socket_t socket) noexcept;
  void watch(curl_socket_t socket, int what);
  void forget(curl_socket_t socket);
  void set_timer(long milliseconds);

  void arm(const std::shared_ptr<Watch>& watch);
  void on_ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code error);
  void on_timeout();
  void reap_finished();
  void fail_unwatched();

  asio::io_context& io;

  std::mutex mutex;  // guards all below
  bool stopped = false;
  // Reset by the teardown: the strand's state lives in `io`, which may go before the handles do.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  CurlMulti multi;
  std::optional<asio::steady_timer> timer;  // reset by the teardown: nothing waits past it
  bool kick_posted = false;                 // a timeout action curl asked for at once is queued
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  // Handed to `start` and not yet added: held here, not by the queued job, so that the teardown
  // completes them and their handles are cleaned up before curl's global state.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> queued;
  // Transfers in `running` whose socket could not be watched (marked on the transfer itself: the
  // socket callback must not need memory to report that it had none).
  std::size_t unwatched = 0;
};

Engine::Core::Core(asio::io_context& io) : io(io), strand(asio::make_strand(io)) {
  // Thread-safe since curl 7.84; every engine calls it, curl counts.
  VELMO_VERIFY(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);
  multi.reset(curl_multi_init());
  VELMO_VERIFY(multi != nullptr);
  CURLM* m = multi.get();
  VELMO_VERIFY(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxIdleConnections) == CURLM_OK &&
               curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, socket_trampoline) == CURLM_OK &&
               curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
               curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, timer_trampoline) == CURLM_OK &&
               curl_multi_setopt(m, CURLMOPT_TIMERDATA, this) == CURLM_OK);
  timer.emplace(io);
}

// curl 7.88 takes a failure returned here as the whole multi handle broken: the easy handle's own
// transfer alone is failed instead, by the job that made curl call back, once curl has returned.
int Engine::Core::socket_trampoline(CURL* easy, curl_socket_t socket, int what, void* user, void*) noexcept {
  auto* core = static_cast<Core*>(user);
  try {
    core->watch(socket, what);
  } catch (...) {
    char* data = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data) == CURLE_OK && data &&
        reinterpret_cast<Transfer*>(data)->mark_unwatched())
      ++core->unwatched;
  }
  return 0;
}

int Engine::Core::timer_trampoline(CURLM*, long milliseconds, void* user) noexcept {
  try {
    static_cast<Core*>(user)->set_timer(milliseconds);
  } catch (...) {
    return -1;
  }
  return 0;
}

// Every socket curl closes was opened for a connection of this multi handle: Asio lets go of it
// first, so that a number curl reuses at once is never one the reactor still holds.
int Engine::Core::close_socket_trampoline(void* user, curl_socket_t socket) noexcept {
  static_cast<Core*>(user)->forget(socket);
  return ::close(socket);
}

// Last, after the teardown and after every queued job let go: an easy handle a queued job still
// held is cleaned up before curl's global state.
Engine::Core::~Core() {
  curl_global_cleanup();
}

void Engine::Core::start(std::shared_ptr<Transfer> transfer) {
  Transfer* key = transfer.get();
  std::optional<asio::strand<asio::io_context::executor_type>> on;
  {
    const std::lock_guard hold(mutex);
    if (!stopped) {
      queued.emplace(key, std::move(transfer));
      on = strand;
    }
  }
  if (!on) {
    transfer->fail(fetch_error(Failure::Cancelled));
    return;
  }
  // On a thread of `io` with the strand free this runs at once, without a hop.
  asio::dispatch(*on, [core = shared_from_this(), key] { core->add(key); });
}

void Engine::Core::drop(const std::shared_ptr<Transfer>& transfer) {
  std::optional<asio::strand<asio::io_context::executor_type>> on;
  {
    const std::lock_guard hold(mutex);
    if (stopped) return;
    on = strand;
  }
  // Posted, never run in place: a canceller may be inside a callback the strand is running.
  asio::post(*on, [core = shared_from_this(), weak = std::weak_ptr<Transfer>(transfer)] { core->remove(weak); });
}

void Engine::Core::add(Transfer* key) {
  // Declared before the lock: one that does not go in is cleaned up after the mutex is let go.
  std::shared_ptr<Transfer> transfer;
  const std::lock_guard hold(mutex);
  const auto found = queued.find(key);
  if (found == queued.end()) return;  // completed by the teardown
  transfer = std::move(found->second);
  queued.erase(found);
  if (transfer->complete()) return;  // cancelled before it reached the engine
  CURL* easy = transfer->easy();
  // Copied into each connection the handle opens, so the data must be the core, not the transfer.
  if (curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket_trampoline) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) != CURLE_OK ||
      curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    transfer->fail(fetch_error(Failure::RequestFailed));
    return;
  }
  running.emplace(easy, std::move(transfer));
}

void Engine::Core::remove(const std::weak_ptr<Transfer>& weak) {
  const auto transfer = weak.lock();  // gone: it finished and was let go
  if (!transfer) return;
  const std::lock_guard hold(mutex);
  if (stopped) return;
  const auto found = running.find(transfer->easy());
  // Finished, or not added yet (then skipped by `add`).
  if (found == running.end() || found->second != transfer) return;
  if (transfer->unwatched()) --unwatched;
  curl_multi_remove_handle(multi.get(), transfer->easy());
  running.erase(found);
}

void Engine::Core::stop() {
  const std::lock_guard hold(mutex);
  stopped = true;
  for (auto& [easy, transfer] : running) {
    curl_multi_remove_handle(multi.get(), easy);
    transfer->fail(fetch_error(Failure::Cancelled));
  }
  running.clear();
  for (auto& [key, transfer] : queued) transfer->fail(fetch_error(Failure::Cancelled));
  queued.clear();
  unwatched = 0;
  for (auto& [socket, watch] : sockets) {
    watch->gone = true;
    watch->descriptor.release();
  }
  sockets.clear();
  timer.reset();
  strand.reset();
  multi.reset();  // closes the idle connections
}

void Engine::Core::watch(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    forget(socket);
    return;
  }
  if (stopped) return;
  auto found = sockets.find(socket);
  if (found == sockets.end()) {
    // Only a watch whose descriptor holds the socket goes into the map: a throw leaves no slot.
    auto made = std::make_shared<Watch>(io);
    boost::system::error_code error;
    made->descriptor.assign(socket, error);
    if (error) throw boost::system::system_error(error);
    try {
      found = sockets.emplace(socket, made).first;
    } catch (...) {
      made->descriptor.release();  // the socket stays curl's
      throw;
    }
  }
  const auto& watch = found->second;
  watch->wanted = what;
  arm(watch);
}

void Engine::Core::forget(curl_socket_t socket) {
  const auto found = sockets.find(socket);
  if (found == sockets.end()) return;
  found->second->gone = true;
  found->second->descriptor.release();  // cancels its waits
  sockets.erase(found);
}

void Engine::Core::arm(const std::shared_ptr<Watch>& watch) {
  const auto wait = [&](bool& pending, asio::posix::descriptor_base::wait_type type, int direction) {
    pending = true;
    watch->descriptor.async_wait(type, asio::bind_executor(*strand, [core = shared_from_this(), watch,
                                                                    direction](boost::system::error_code error) {
                                   core->on_ready(watch, direction, error);
                                 }));
  };
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading)
    wait(watch->reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing)
    wait(watch->writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

void Engine::Core::on_ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code error) {
  const std::lock_guard hold(mutex);
  (direction == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (stopped || watch->gone || error == asio::error::operation_aborted) return;
  // A direction curl no longer wants: the wait was left to run out rather than cancelled.
  if (!(watch->wanted & (direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
  int still_running = 0;
  curl_multi_socket_action(multi.get(), watch->descriptor.native_handle(), error ? CURL_CSELECT_ERR : direction,
                           &still_running);
  if (!watch->gone) arm(watch);  // curl asks again only when what it wants changes
  reap_finished();
}

void Engine::Core::set_timer(long milliseconds) {
  if (stopped || !timer) return;
  timer->cancel();
  if (milliseconds < 0) return;
  if (milliseconds == 0) {
    // curl must not be called back from inside its own callback; the job runs right after.
    if (!kick_posted) {
      asio::post(*strand, [core = shared_from_this()] { core->on_timeout(); });
      kick_posted = true;
    }
    return;
  }
  timer->expires_after(std::chrono::milliseconds(milliseconds));
  timer->async_wait(asio::bind_executor(*strand, [core = shared_from_this()](boost::system::error_code error) {
    if (error != asio::error::operation_aborted) core->on_timeout();
  }));
}

void Engine::Core::on_timeout() {
  const std::lock_guard hold(mutex);
  kick_posted = false;
  if (stopped) return;
  int still_running = 0;
  curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &still_running);
  reap_finished();
}

void Engine::Core::reap_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    const auto found = running.find(easy);
    if (found == running.end()) continue;
    auto transfer = std::move(found->second);
    running.erase(found);
    if (transfer->unwatched()) --unwatched;
    // The answer is whole: the caller is scheduled while the handle is removed and cleaned up here.
    transfer->finished(code);
    curl_multi_remove_handle(multi.get(), easy);
  }
  fail_unwatched();
}

void Engine::Core::fail_unwatched() {
  while (unwatched > 0) {
    const auto found = std::find_if(running.begin(), running.end(), [](const auto& entry) {
      return entry.second->unwatched();
    });
    if (found == running.end()) {
      unwatched = 0;
      return;
    }
    auto transfer = std::move(found->second);
    running.erase(found);
    --unwatched;
    transfer->fail(fetch_error(Failure::RequestFailed));
    curl_multi_remove_handle(multi.get(), transfer->easy());
  }
}

Engine::Engine(asio::io_context& io) : m_core(std::make_shared<Core>(io)) {}

Engine::~Engine() {
  m_core->stop();
}

void Engine::Handle::start(std::shared_ptr<Transfer> transfer) const {
  m_core->start(std::move(transfer));
}

void Engine::Handle::drop(const std::shared_ptr<Transfer>& transfer) const {
  m_core->drop(transfer);
}

}  // namespace velmo::net
