#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/client.hpp"
#include "support/fake_service.hpp"
#include "support/fetch_runner.hpp"

namespace velmo::testing {

// A client's options for the fake service under the name "service.test": its CA, its address,
// no proxy, and time-outs short enough for a test.
inline net::ClientOptions service_options(const FakeService& service) {
  using namespace std::chrono_literals;
  net::ClientOptions options;
  options.user_agent = "VelmoMailDesktop/0.1.0 (linux)";
  options.ca_file = service.ca_file();
  options.connect_to = {service.connect_to("service.test")};
  options.proxy = net::ProxyPolicy::None;
  options.connect_timeout = 5s;
  options.total_timeout = 10s;
  return options;
}

// A GET of `path` on the fake service.
inline net::Request service_get(const std::string& path) {
  return net::Request{"GET", url_of("https://service.test" + path), {}, std::nullopt};
}

}  // namespace velmo::testing
