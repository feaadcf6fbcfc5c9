#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace velmo::oauth {

// The sender of one sign-in's cancel signal. The waiting sign-in attaches what cancelling means
// and detaches it before it ends, so a sender that outlives its sign-in (the flow keeps the last
// one) fires into nothing.
class CancelSender {
 public:
  // Fires once; later calls do nothing. The attached action runs under the sender's lock, so it
  // must only hand the work on (post it), never wait.
  void fire() {
    const std::lock_guard hold(m_mutex);
    if (m_fired) return;
    m_fired = true;
    if (m_action) m_action();
    m_action = nullptr;
  }
  // False when the signal has already fired: the caller is cancelled and nothing is attached.
  bool attach(std::function<void()> action) {
    const std::lock_guard hold(m_mutex);
    if (m_fired) return false;
    m_action = std::move(action);
    return true;
  }
  // After this returns the attached action is neither running nor will it run.
  void detach() {
    const std::lock_guard hold(m_mutex);
    m_action = nullptr;
  }

 private:
  std::mutex m_mutex;  // guards both members; held while the action runs
  bool m_fired = false;
  std::function<void()> m_action;
};

// How long a sign-in waits. Tests shorten them; the program keeps these.
struct SignInTiming {
  std::chrono::steady_clock::duration callback_wait = std::chrono::seconds(600);       // from the browser's start
  std::chrono::steady_clock::duration connection_deadline = std::chrono::seconds(10);  // one whole request head
};

// The sign-in in progress, so that `oauth_cancel` or a newer sign-in can stop it.
struct OAuthFlow {
  OAuthFlow() = default;
  explicit OAuthFlow(SignInTiming timing) : timing(timing) {}
  OAuthFlow(const OAuthFlow&) = delete;
  OAuthFlow& operator=(const OAuthFlow&) = delete;
  // The program's end cancels a sign-in that still waits, which closes its listener.
  ~OAuthFlow() {
    const std::lock_guard hold(mutex);
    if (pending_cancel) pending_cancel->fire();
  }

  const SignInTiming timing;
  std::mutex mutex;                              // guards pending_cancel; never held while waiting
  std::shared_ptr<CancelSender> pending_cancel;  // the most recent sign-in's; null before the first
};

}  // namespace velmo::oauth
