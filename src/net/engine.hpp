#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/curl_handles.hpp"

namespace velmo::net {

class Transfer;

// The HTTP engine: one thread driving one curl multi handle, so that every client made on the
// engine shares its connection cache and its name cache. The thread starts with the first
// transfer; the destructor stops and joins it, and any transfer still running then completes
// with `Failure::Cancelled`. Destroy the engine before the executors its callers await on.
//
// Clients talk to the engine only through `start` and `drop`, which are safe from any thread.
class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Hands a prepared transfer to the engine thread; it completes through its own handler.
  void start(std::shared_ptr<Transfer> transfer);
  // Removes a transfer from the multi handle as soon as the engine thread wakes, closing its
  // connection if it was mid-answer. The transfer must already have completed (cancelled).
  void drop(std::shared_ptr<Transfer> transfer);

 private:
  void run() noexcept;
  void take_commands(bool& stopping);
  void reap_finished();
  void cancel_everything();

  CurlMulti m_multi;  // used by the engine thread only, but for curl_multi_wakeup

  std::mutex m_mutex;  // guards m_incoming, m_dropped, m_stopping and the start of m_thread
  std::vector<std::shared_ptr<Transfer>> m_incoming;
  std::vector<std::shared_ptr<Transfer>> m_dropped;
  bool m_stopping = false;
  std::thread m_thread;

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_running;  // engine thread only
};

}  // namespace velmo::net
