#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api_proxy/refresh_handles.hpp"
#include "base/cancel.hpp"

namespace velmo::api_proxy {

// The API proxy's shared state: the requests in flight, by request id, with the signal that
// aborts each, and the refresh-token handles. The HTTP client joins it with the service calls.
struct ApiProxy {
  std::mutex mutex;  // guards in_flight
  std::map<std::string, std::shared_ptr<CancelSignal>, std::less<>> in_flight;
  RefreshHandles refresh_handles;
};

}  // namespace velmo::api_proxy
