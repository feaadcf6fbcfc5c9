#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace velmo::runtime {

namespace asio = boost::asio;

// The asynchronous runtime: worker threads running one io_context for tasks and sockets, and a
// separate pool for blocking work (database, files, the secret store). Lives as long as the
// application; the destructor stops both and joins their threads.
class Runtime {
 public:
  // Sized for one desktop client, not for the machine: the tasks wait on the network and the
  // blocking work is a few files, databases and secret-store calls at a time. Every thread idles
  // for the life of the program (and costs its stack), so more cores buy nothing here.
  static constexpr unsigned kWorkers = 2;
  static constexpr unsigned kBlockingThreads = 4;

  // Zero takes the default count.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return m_io; }
  asio::thread_pool& blocking_pool() { return m_blocking; }

  // Starts `task` on the workers; nobody waits for it. An exception escaping it is a bug.
  void spawn(asio::awaitable<void> task);

  void stop();

 private:
  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  asio::thread_pool m_blocking;
  std::vector<std::thread> m_workers;
};

// What on_pool answers for a job that threw when its caller names no answer of its own: the
// fixed text "internal error", logged, so nothing inside what() reaches the page.
struct InternalError {
  Error operator()() const;
};

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
// A job that throws is a bug: the throw stops here, never unwinding into the caller on a pool
// thread, and `on_throw()` (something the result is made from) answers in its place.
template <class F, class OnThrow = InternalError>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F work, OnThrow on_throw = {}) {
  const auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  std::optional<std::invoke_result_t<F&>> result;
  try {
    result.emplace(work());
  } catch (...) {
    result.emplace(on_throw());
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return std::move(*result);
}

}  // namespace velmo::runtime
