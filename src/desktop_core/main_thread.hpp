#pragma once

// The GTK main thread as an Asio executor over GLib: the one way work reaches the main thread.
//
// The rule for a loop that has stopped: once the main loop has ended, the queue is closed and
// every hand-off is refused. Refused work is dropped unrun and the caller learns it (`post` and
// `run_on_main_thread` say so; a coroutine in `to_main_thread` resumes with false on its own
// executor). Work still waiting when the queue closes is destroyed on the main thread; work
// refused later is destroyed on the thread that handed it over, so what only the main thread may
// release is held in a `MainThreadOwned`, which leaks it there instead. Asio's own `post` and
// `dispatch` have no way to report: through them refused work is just destroyed.
//
// Called on the main thread, `run_on_main_thread` and Asio's `dispatch` run the work at once,
// open queue or not: nothing is handed over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/execution_context.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/verify.hpp"

namespace velmo::framework {

namespace asio = boost::asio;

// A move-only function of no arguments, as Asio hands over its handlers.
class MainThreadWork {
 public:
  MainThreadWork() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, MainThreadWork> && std::is_invocable_v<std::decay_t<F>&>)
      MainThreadWork(F&& work)
      : m_impl(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(work))) {}

  explicit operator bool() const { return m_impl != nullptr; }
  void operator()() { m_impl->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : work(std::move(f)) {}
    explicit Impl(const F& f) : work(f) {}
    void run() override { work(); }
    F work;
  };
  std::unique_ptr<Base> m_impl;
};

// Work handed to the GTK main thread from any thread. Runs in the default GLib main context, in
// the order handed over. Also the execution context of its executors.
class MainThreadQueue final : public asio::execution_context {
 public:
  MainThreadQueue() = default;
  ~MainThreadQueue();

  // Hands `work` over to run on the main thread later, after the work handed over before it.
  // False once the queue is closed: `work` is then dropped unrun, on the calling thread.
  bool post(MainThreadWork work);
  // As `post`, but ahead of everything waiting: for the set-up step, which runs before the work
  // that came in while the loop was starting.
  bool post_first(MainThreadWork work);

  // Called on the main thread when the loop has ended: work still waiting is dropped unrun, on the
  // main thread, so that objects it holds go where they were made; later hand-offs are refused.
  void close();
  bool closed() const;

 private:
  bool add(MainThreadWork work, bool first);
  static int drain_trampoline(void* self) noexcept;
  void drain();

  mutable std::mutex m_mutex;  // guards the three members below; never held while work runs
  std::deque<MainThreadWork> m_work;
  bool m_scheduled = false;  // an idle source is waiting to drain
  bool m_closed = false;
};

// An Asio executor over a MainThreadQueue: `asio::post`, `dispatch`, `bind_executor` and
// `co_spawn` take it. Copies share the queue, which lives as long as any of them.
class MainThreadExecutor {
 public:
  explicit MainThreadExecutor(std::shared_ptr<MainThreadQueue> queue) : m_queue(std::move(queue)) {}

  // Asio's `post` asks for never-blocking: always queued. Otherwise (`dispatch`) `work` runs at
  // once when called on the main thread.
  template <class F>
  void execute(F&& work) const {
    if (!m_never_blocking && on_main_thread()) {
      std::forward<F>(work)();
      return;
    }
    (void)m_queue->post(MainThreadWork(std::forward<F>(work)));
  }

  MainThreadQueue& queue() const { return *m_queue; }
  bool running_in_this_thread() const noexcept { return on_main_thread(); }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *m_queue; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return m_never_blocking ? asio::execution::blocking_t(asio::execution::blocking.never)
                            : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.fork;
  }
  // The queue keeps no count of work: an open GLib loop runs whatever is handed over.
  static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
    return asio::execution::outstanding_work.untracked;
  }

  MainThreadExecutor require(asio::execution::blocking_t::never_t) const { return with_never_blocking(true); }
  MainThreadExecutor require(asio::execution::blocking_t::possibly_t) const { return with_never_blocking(false); }

  friend bool operator==(const MainThreadExecutor& a, const MainThreadExecutor& b) noexcept {
    return a.m_queue == b.m_queue && a.m_never_blocking == b.m_never_blocking;
  }
  friend bool operator!=(const MainThreadExecutor& a, const MainThreadExecutor& b) noexcept { return !(a == b); }

 private:
  MainThreadExecutor with_never_blocking(bool never) const {
    MainThreadExecutor copy(*this);
    copy.m_never_blocking = never;
    return copy;
  }

  std::shared_ptr<MainThreadQueue> m_queue;
  bool m_never_blocking = false;
};

// Owns an object that only the main thread may release (a WebKit reply, a scheme request). Destroyed
// anywhere else, which happens only to work refused after the loop has ended, it leaks the object:
// the process is ending.
template <class T>
class MainThreadOwned {
 public:
  explicit MainThreadOwned(std::unique_ptr<T> owned) : m_owned(std::move(owned)) {}
  MainThreadOwned(MainThreadOwned&&) noexcept = default;
  MainThreadOwned& operator=(MainThreadOwned&&) = delete;
  ~MainThreadOwned() {
    if (m_owned && !on_main_thread()) (void)m_owned.release();
  }
  T& operator*() const { return *m_owned; }
  T* operator->() const { return m_owned.get(); }

 private:
  std::unique_ptr<T> m_owned;
};

inline constexpr std::string_view kLoopEnded = "the application has ended";

// The one "now if on the main thread, else there later" hand-off. On the main thread `work` runs at
// once and its result is returned. Elsewhere it is handed over; the result then only says whether
// the hand-over was accepted (refused: `kLoopEnded`), and `late` receives `work`'s own result when
// it has run. `work` returns void or Result<void>.
template <class F, class Late>
Result<void> run_on_main_thread(const MainThreadExecutor& main, F work, Late late) {
  using Outcome = std::invoke_result_t<F&>;
  static_assert(std::is_void_v<Outcome> || std::is_same_v<Outcome, Result<void>>);
  if (main.running_in_this_thread()) {
    if constexpr (std::is_void_v<Outcome>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  const bool accepted = main.queue().post([work = std::move(work), late = std::move(late)]() mutable {
    if constexpr (std::is_void_v<Outcome>) {
      work();
    } else {
      late(work());
    }
  });
  if (!accepted) return Error{std::string(kLoopEnded)};
  return {};
}

template <class F>
Result<void> run_on_main_thread(const MainThreadExecutor& main, F work) {
  return run_on_main_thread(main, std::move(work), [](const Result<void>&) {});
}

// Moves the awaiting coroutine onto the main thread, behind the work already handed over: true
// when it resumes there. False when the loop has ended, before or while it waited: it then resumes
// on its own executor. Later awaits of other operations bring it back to its own executor.
asio::awaitable<bool> to_main_thread(MainThreadExecutor main);

}  // namespace velmo::framework
