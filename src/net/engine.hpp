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
// The destructor completes with `Failure::Cancelled` every transfer it was handed and that has not
// completed, also one whose start is still queued; it may run while other threads run `io`, or
// while nobody does. Destroy the engine before `io` and before the executors its callers await on.
//
// Clients talk to the engine only through a `Handle`, whose `start` and `drop` are safe from any
// thread. The handle outlives the engine: once the engine is gone, `start` completes the transfer
// at once with `Failure::Cancelled` and `drop` does nothing, neither touching `io`.
class Engine {
  struct Core;

 public:
  class Handle {
   public:
    // Hands a prepared transfer to the engine; it completes through its own handler.
    void start(std::shared_ptr<Transfer> transfer) const;
    // Removes a transfer from the multi handle, closing its connection if it was mid-answer. The
    // transfer must already have completed (cancelled).
    void drop(const std::shared_ptr<Transfer>& transfer) const;

   private:
    friend class Engine;
    explicit Handle(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    std::shared_ptr<Core> m_core;
  };

  explicit Engine(boost::asio::io_context& io);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  Handle handle() const { return Handle(m_core); }

 private:
  // Shared with the handles and the work queued on `io`, which may outlive the engine.
  std::shared_ptr<Core> m_core;
};

}  // namespace velmo::net
