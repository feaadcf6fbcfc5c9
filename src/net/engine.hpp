#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

namespace velmo::net {

class Transfer;

// The HTTP engine: one curl multi handle, so that every client made on the engine shares its
// connection cache and its name cache. It has no thread of its own: the threads that run `io`
// watch curl's sockets and its timer, and every call into the multi handle is made on one strand
// of `io`. A request thus costs no thread hand-off when its caller runs on `io` too.
//
// The destructor completes any transfer still running with `Failure::Cancelled`; it may run while
// other threads run `io`, or while nobody does. Destroy the engine before `io` and before the
// executors its callers await on.
//
// Clients talk to the engine only through `start` and `drop`, which are safe from any thread.
class Engine {
 public:
  explicit Engine(boost::asio::io_context& io);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Hands a prepared transfer to the engine; it completes through its own handler.
  void start(std::shared_ptr<Transfer> transfer);
  // Removes a transfer from the multi handle, closing its connection if it was mid-answer. The
  // transfer must already have completed (cancelled).
  void drop(std::shared_ptr<Transfer> transfer);

 private:
  struct Core;
  // Shared with the work queued on `io`, which may still run after the engine is gone.
  std::shared_ptr<Core> m_core;
};

}  // namespace velmo::net
