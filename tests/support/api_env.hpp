#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api_proxy/api_proxy.hpp"
#include "base/json.hpp"
#include "net/engine.hpp"
#include "sessions/session_refresh.hpp"
#include "support/command_env.hpp"
#include "support/fake_service.hpp"

namespace velmo::testing {

// An answer with the given parts and the defaults for the rest.
inline Answer answer_of(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
                        Answer::Framing framing = Answer::Framing::ContentLength) {
  Answer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  answer.framing = framing;
  return answer;
}

// The real dispatcher with an API proxy whose client reaches the fake service as
// "https://service.test", on a clock the test moves. The fake answers as "other.test" too, so a
// request sent off the service's host arrives there and shows instead of failing to resolve.
// Members go down in the reverse order: the engine stops before the runtime its calls complete
// onto.
struct ApiEnv {
  ApiEnv() {
    t.context.service_origin = "https://service.test";
    t.states.manage(proxy);
    t.states.manage(turns);
  }
  net::ClientOptions client_options() const {
    auto options = api_proxy::api_client_options("0.1.0");
    options.ca_file = service.ca_file();
    options.connect_to = {service.connect_to("service.test"), service.connect_to("other.test")};
    options.proxy = net::ProxyPolicy::None;
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(20);
    return options;
  }

  FakeService service{FakeServiceOptions{{"service.test", "other.test"}}};
  TestCommandEnv t;
  net::Engine engine{t.runtime.io()};
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<api_proxy::ApiProxy> proxy = std::make_shared<api_proxy::ApiProxy>(
      std::make_shared<net::Client>(engine, client_options()), "https://service.test", [this] { return now; });
  std::shared_ptr<sessions::RefreshTurns> turns = std::make_shared<sessions::RefreshTurns>();
};

}  // namespace velmo::testing
