/*
 * Keeps the table of running calls by id, so that one can be aborted from elsewhere. The
 * constructor enters the call's signal, and the destructor or api_fetch_cancel takes it out, with
 * the map touched only under the proxy's mutex.
 */
#include "api_proxy/registration.hpp"

#include <utility>

namespace velmo::api_proxy {

Registration::Registration(ApiProxy& proxy, std::string id) : m_proxy(proxy), m_id(std::move(id)) {
  if (m_id.empty()) return;
  std::shared_ptr<CancelSignal> previous;
  {
    const std::lock_guard hold(m_proxy.mutex);
    auto& slot = m_proxy.in_flight[m_id];
    previous = std::exchange(slot, m_signal);
  }
  if (previous) previous->cancel();  // outside the lock: cancelling runs the call's stop
}

Registration::~Registration() {
  if (m_id.empty()) return;
  std::shared_ptr<CancelSignal> own;
  {
    const std::lock_guard hold(m_proxy.mutex);
    auto found = m_proxy.in_flight.find(m_id);
    // After a cancel the id is gone, and after a takeover the slot holds another signal; both
    // leave the map alone.
    if (found != m_proxy.in_flight.end() && found->second == m_signal) {
      own = std::move(found->second);
      m_proxy.in_flight.erase(found);
    }
  }
}

void api_fetch_cancel(ApiProxy& proxy, std::string_view id) {
  std::shared_ptr<CancelSignal> signal;
  {
    const std::lock_guard hold(proxy.mutex);
    auto found = proxy.in_flight.find(id);
    if (found == proxy.in_flight.end()) return;
    signal = std::move(found->second);
    proxy.in_flight.erase(found);
  }
  signal->cancel();
}

}  // namespace velmo::api_proxy
