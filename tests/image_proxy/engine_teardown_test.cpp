// The program destroys the HTTP engine when the GTK loop has ended, with the runtime still running
// and the image client still reachable: an image fetch that was resolving its host then starts its
// transfer after the engine went, which must answer 502 and touch nothing of it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "image_proxy/image_client.hpp"
#include "net/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = velmo::image_proxy;
using namespace std::chrono_literals;

TEST(ImageEngineTeardown, AFetchResolvingWhenTheEngineGoesTouchesNothingOfIt) {
  velmo::testing::FakeService service(velmo::testing::FakeServiceOptions{{"images.test"}});
  velmo::runtime::Runtime runtime(2, 2);
  auto engine = std::make_unique<velmo::net::Engine>(runtime.io());
  std::promise<void> resolving, engine_gone;
  auto gone = engine_gone.get_future().share();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  ip::ImageClientOptions options;
  options.resolve = [&, gone](const std::string&, std::uint16_t) -> velmo::Result<ip::Endpoints> {
    resolving.set_value();
    gone.wait();  // a slow getaddrinfo
    return ip::Endpoints{{loopback, service.port()}};
  };
  options.allow_address = [&](const asio::ip::address& address) { return address == loopback; };
  options.ca_file = service.ca_file();
  ip::ImageClient client(*engine, runtime.blocking_pool(), options);

  std::promise<int> status;
  asio::co_spawn(runtime.io(), client.fetch(velmo::url::parse("https://images.test/a.png").value()),
                 [&](std::exception_ptr, ip::ImageAnswer answer) { status.set_value(answer.status); });
  resolving.get_future().wait();
  engine.reset();  // as the program does after its loop
  engine_gone.set_value();
  auto answered = status.get_future();
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get(), 502);
}

}  // namespace
