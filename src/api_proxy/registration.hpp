#pragma once

#include <memory>
#include <string>

#include "api_proxy/api_proxy.hpp"
#include "base/cancel.hpp"

namespace velmo::api_proxy {

// A call's entry in the proxy's requests in flight, for as long as the call runs. Registering
// under an id aborts the call registered under it before; an empty id registers nothing. The
// entry is removed at the end only while it is still the call's own: a later call with the same
// id has taken it over and must not be aborted by this one's end. Any thread.
class Registration {
 public:
  Registration(ApiProxy& proxy, std::string id);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Cancelled by `api_fetch_cancel` with the call's id, or by a later call with the same id.
  const std::shared_ptr<CancelSignal>& signal() const { return m_signal; }

 private:
  ApiProxy& m_proxy;
  std::string m_id;
  std::shared_ptr<CancelSignal> m_signal = std::make_shared<CancelSignal>();
};

}  // namespace velmo::api_proxy
