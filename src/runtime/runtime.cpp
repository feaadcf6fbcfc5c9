/*
 * Worker threads share one io_context while a separate pool takes blocking jobs; the work guard
 * keeps idle workers inside run() until stop() ends both.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "base/log.hpp"
#include "base/verify.hpp"

namespace velmo::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_work(asio::make_work_guard(m_io)), m_blocking(blocking_threads != 0 ? blocking_threads : kBlockingThreads) {
  if (workers == 0) workers = kWorkers;
  for (unsigned i = 0; i < workers; ++i) {
    m_workers.emplace_back([this, i] {
      // Linux takes at most 15 characters here: the prefix uses 13, so indexes up to 99 fit.
      const std::string name = "velmo-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      m_io.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  m_work.reset();
  m_io.stop();
  // The joinable check lets the destructor repeat an explicit stop().
  for (auto& worker : m_workers)
    if (worker.joinable()) worker.join();
  m_blocking.stop();
  m_blocking.join();
}

Error InternalError::operator()() const {
  log_error("blocking work threw");
  return Error{"internal error"};
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(m_io, std::move(task), [](std::exception_ptr error) {
    if (error) fatal("a task ended with an exception");
  });
}

}  // namespace velmo::runtime
