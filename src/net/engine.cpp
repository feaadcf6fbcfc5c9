#include "net/engine.hpp"

#include "base/verify.hpp"
#include "net/transfer.hpp"

namespace velmo::net {

namespace {

// How long the engine thread sleeps when nothing happens; curl wakes it earlier for its own
// time-outs and curl_multi_wakeup for new work.
constexpr int kIdleWaitMs = 1000;

// Idle connections kept for reuse. curl's default follows the number of transfers in the multi
// handle, which falls as each completes: the last of a burst would close the connections the next
// burst needs.
constexpr long kMaxIdleConnections = 64;

CurlMulti make_multi() {
  // Thread-safe since curl 7.84; every engine calls it, curl counts.
  VELMO_VERIFY(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);
  CurlMulti multi(curl_multi_init());
  VELMO_VERIFY(multi != nullptr);
  VELMO_VERIFY(curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections) == CURLM_OK);
  return multi;
}

}  // namespace

Engine::Engine() : m_multi(make_multi()) {}

Engine::~Engine() {
  {
    const std::lock_guard hold(m_mutex);
    m_stopping = true;
  }
  curl_multi_wakeup(m_multi.get());
  if (m_thread.joinable()) m_thread.join();
  cancel_everything();
  m_multi.reset();
  curl_global_cleanup();
}

void Engine::start(std::shared_ptr<Transfer> transfer) {
  {
    const std::lock_guard hold(m_mutex);
    if (!m_stopping) {
      m_incoming.push_back(transfer);
      if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
      transfer.reset();
    }
  }
  if (transfer) {
    transfer->fail(fetch_error(Failure::Cancelled));
    return;
  }
  curl_multi_wakeup(m_multi.get());
}

void Engine::drop(std::shared_ptr<Transfer> transfer) {
  {
    const std::lock_guard hold(m_mutex);
    if (m_stopping) return;
    m_dropped.push_back(std::move(transfer));
  }
  curl_multi_wakeup(m_multi.get());
}

void Engine::run() noexcept {
  bool stopping = false;
  while (true) {
    take_commands(stopping);
    if (stopping) return;
    int active = 0;
    curl_multi_perform(m_multi.get(), &active);
    reap_finished();
    curl_multi_poll(m_multi.get(), nullptr, 0, kIdleWaitMs, nullptr);
  }
}

void Engine::take_commands(bool& stopping) {
  std::vector<std::shared_ptr<Transfer>> incoming;
  std::vector<std::shared_ptr<Transfer>> dropped;
  {
    const std::lock_guard hold(m_mutex);
    stopping = m_stopping;
    incoming.swap(m_incoming);
    dropped.swap(m_dropped);
  }
  for (auto& transfer : dropped) {
    const auto found = m_running.find(transfer->easy());
    if (found == m_running.end()) continue;  // finished, or not added yet (skipped below)
    curl_multi_remove_handle(m_multi.get(), transfer->easy());
    m_running.erase(found);
  }
  for (auto& transfer : incoming) {
    if (transfer->complete()) continue;  // cancelled before it reached the engine
    if (curl_multi_add_handle(m_multi.get(), transfer->easy()) != CURLM_OK) {
      transfer->fail(fetch_error(Failure::RequestFailed));
      continue;
    }
    CURL* easy = transfer->easy();
    m_running.emplace(easy, std::move(transfer));
  }
}

void Engine::reap_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    const auto found = m_running.find(easy);
    if (found == m_running.end()) continue;
    auto transfer = std::move(found->second);
    m_running.erase(found);
    // The answer is whole: the caller wakes while the handle is removed and cleaned up here.
    transfer->finished(code);
    curl_multi_remove_handle(m_multi.get(), easy);
  }
}

void Engine::cancel_everything() {
  for (auto& [easy, transfer] : m_running) {
    curl_multi_remove_handle(m_multi.get(), easy);
    transfer->fail(fetch_error(Failure::Cancelled));
  }
  m_running.clear();
  for (auto& transfer : m_incoming) transfer->fail(fetch_error(Failure::Cancelled));
  m_incoming.clear();
  m_dropped.clear();
}

}  // namespace velmo::net
