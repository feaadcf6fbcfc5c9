// 64 images of 1 MiB from a loopback host: through the image client (resolution on the pool,
// pinning, the fetch bound, the checks) against the same fetches sent straight through the
// HTTP client, all at once on one io_context, and against plain libcurl fetching them on one
// multi handle with as many connections as the image client keeps in flight (the reference).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

#include "image_proxy/image_client.hpp"
#include "net/engine.hpp"
#include "support/fake_service.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = velmo::image_proxy;

constexpr int kImages = 64;
constexpr std::size_t kImageBytes = std::size_t{1} << 20;

// Each benchmark function builds its own Host ahead of its timed loop, so starting the service is
// not measured. Building the 1 MiB body happens per request and weighs on all three rows alike.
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
  // Declared before the engine and the client, so it is destroyed after both, which hold on to it
  // directly or through the engine.
  asio::io_context io;  // the engine's and the fetches', as the program runs both on its runtime
  velmo::net::Engine engine(io);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  ip::ImageClientOptions options;
  // The asked name and port are ignored: every lookup gives loopback with the fake's own port,
  // while the URL keeps images.test. The lambdas hold `host` and `loopback` by reference, so both
  // are declared before the client.
  options.resolve = [&](const std::string&, std::uint16_t) {
    return velmo::Result<ip::Endpoints>(ip::Endpoints{{loopback, host.service.port()}});
  };
  options.allow_address = [&](const asio::ip::address& address) { return address == loopback; };
  options.ca_file = host.service.ca_file();
  ip::ImageClient client(engine, blocking, options);
  const auto url = velmo::url::parse("https://images.test/image.png").value();
  for (auto _ : state) {
    // A run() that ends for lack of work leaves the context stopped. Without the restart, the next
    // round's run() would return at once with `served` still 0.
    io.restart();
    int served = 0;
    for (int i = 0; i < kImages; ++i)
      asio::co_spawn(io, client.fetch(url), [&](std::exception_ptr, ip::ImageAnswer answer) {
        // Handlers run inside io.run() on this thread, so a plain int is enough and it outlives
        // them.
        served += answer.status == 200 && answer.body.size() == kImageBytes;
      });
    io.run();
    if (served != kImages) state.SkipWithError("an image was not served");
  }
  // One iteration counts 64 * 1,048,576 = 67,108,864 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
}
// Wall time, because the service and the pool work on other threads, which this thread's CPU time
// would leave out.
BENCHMARK(through_the_image_proxy)->Unit(benchmark::kMillisecond)->UseRealTime();

void straight_through_the_http_client(benchmark::State& state) {
  Host host;
  asio::io_context io;  // the engine's and the fetches', as the program runs both on its runtime
  velmo::net::Engine engine(io);
  velmo::net::ClientOptions options;
  options.ca_file = host.service.ca_file();
  options.connect_to = {host.service.connect_to("images.test")};
  velmo::net::Client client(engine, options);
  const auto url = velmo::url::parse("https://images.test/image.png").value();
  for (auto _ : state) {
    io.restart();
    int served = 0;
    for (int i = 0; i < kImages; ++i)
      asio::co_spawn(io, client.fetch(velmo::net::Request{"GET", url, {}, std::nullopt}),
                     [&](std::exception_ptr, velmo::net::FetchResult result) {
                       // ok() is tested first, so value() is reached only on success. The HTTP
                       // status is not looked at here, only the body's size.
                       served += result.ok() && result.value().body.size() == kImageBytes;
                     });
    io.run();
    if (served != kImages) state.SkipWithError("an image was not fetched");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
}
BENCHMARK(straight_through_the_http_client)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts without storing, so this row pays for no body buffer. Returning any other number than the
// bytes given would make libcurl abort the transfer.
std::size_t count_bytes(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

void plain_libcurl(benchmark::State& state) {
  Host host;
  curl_slist* connect_to = curl_slist_append(nullptr, host.service.connect_to("images.test").c_str());
  CURLM* multi = curl_multi_init();
  // The option is read as a long through varargs, hence the cast. Transfers beyond the limit wait
  // inside the multi handle.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(ip::kMaxFetchesInFlight));
  std::vector<CURL*> easies(kImages);
  std::vector<std::size_t> received(kImages);
  for (int i = 0; i < kImages; ++i) {
    easies[i] = curl_easy_init();
    curl_easy_setopt(easies[i], CURLOPT_URL, "https://images.test/image.png");
    curl_easy_setopt(easies[i], CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(easies[i], CURLOPT_CAINFO, host.service.ca_file().c_str());
    curl_easy_setopt(easies[i], CURLOPT_WRITEFUNCTION, &count_bytes);
    // `received` is never resized after this, so the pointer stays valid through all rounds.
    curl_easy_setopt(easies[i], CURLOPT_WRITEDATA, &received[i]);
  }
  for (auto _ : state) {
    for (int i = 0; i < kImages; ++i) {
      // Without the reset a second round would end at 2 MiB and fail the size check.
      received[i] = 0;
      curl_multi_add_handle(multi, easies[i]);
    }
    int running = kImages;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      // The guard avoids a last wait of up to a second once no transfer is left to wake the poll.
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int served = 0;
    for (int i = 0; i < kImages; ++i) {
      // A finished handle must leave the multi handle before the next round can add it and start
      // it again.
      curl_multi_remove_handle(multi, easies[i]);
      // Transfer results are not read, so a failed fetch shows only as a wrong byte count.
      served += received[i] == kImageBytes;
    }
    if (served != kImages) state.SkipWithError("an image was not fetched");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
  for (CURL* easy : easies) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  // libcurl does not copy the list, so it is freed only after the easy handles that point to it.
  curl_slist_free_all(connect_to);
}
BENCHMARK(plain_libcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
