// 64 images of 1 MiB from a loopback host: through the image client (resolution on the pool,
// pinning, the fetch bound, the checks) against the same fetches sent straight through the
// HTTP client, all at once on one io_context.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "image_proxy/image_client.hpp"
#include "net/engine.hpp"
#include "support/fake_service.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = velmo::image_proxy;

constexpr int kImages = 64;
constexpr std::size_t kImageBytes = std::size_t{1} << 20;

struct Host {
  velmo::testing::FakeService service{velmo::testing::FakeServiceOptions{{"images.test"}}};
  Host() {
    service.route("/image.png", [](const velmo::testing::Received&) {
      velmo::testing::Answer answer;
      answer.headers = {{"Content-Type", "image/png"}};
      answer.body = std::string(kImageBytes, 'x');
      return answer;
    });
  }
};

void through_the_image_proxy(benchmark::State& state) {
  Host host;
  asio::thread_pool blocking(2);
  velmo::net::Engine engine;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  ip::ImageClientOptions options;
  options.resolve = [&](const std::string&, std::uint16_t) {
    return velmo::Result<ip::Endpoints>(ip::Endpoints{{loopback, host.service.port()}});
  };
  options.allow_address = [&](const asio::ip::address& address) { return address == loopback; };
  options.ca_file = host.service.ca_file();
  ip::ImageClient client(engine, blocking, options);
  const auto url = velmo::url::parse("https://images.test/image.png").value();
  for (auto _ : state) {
    asio::io_context io;
    int served = 0;
    for (int i = 0; i < kImages; ++i)
      asio::co_spawn(io, client.fetch(url), [&](std::exception_ptr, ip::ImageAnswer answer) {
        served += answer.status == 200 && answer.body.size() == kImageBytes;
      });
    io.run();
    if (served != kImages) state.SkipWithError("an image was not served");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
}
BENCHMARK(through_the_image_proxy)->Unit(benchmark::kMillisecond)->UseRealTime();

void straight_through_the_http_client(benchmark::State& state) {
  Host host;
  velmo::net::Engine engine;
  velmo::net::ClientOptions options;
  options.ca_file = host.service.ca_file();
  options.connect_to = {host.service.connect_to("images.test")};
  velmo::net::Client client(engine, options);
  for (auto _ : state) {
    asio::io_context io;
    int served = 0;
    for (int i = 0; i < kImages; ++i)
      asio::co_spawn(io, client.fetch(velmo::net::Request{"GET", "https://images.test/image.png", {}, std::nullopt}),
                     [&](std::exception_ptr, velmo::net::FetchResult result) {
                       served += result.ok() && result.value().body.size() == kImageBytes;
                     });
    io.run();
    if (served != kImages) state.SkipWithError("an image was not fetched");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
}
BENCHMARK(straight_through_the_http_client)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
