// curl's socket callback failing once (here: no memory for a socket's watch). That transfer may
// fail; the others in the engine must go on, and the engine must still go down cleanly. The two
// ways it can go wrong: curl 7.88 takes a callback's -1 as the whole multi handle dead, failing
// every transfer in it; and a half-made watch left in the map is dereferenced at teardown (or
// when curl removes that socket).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "net/client.hpp"
#include "net/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/fetch_runner.hpp"

namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::thread::id> g_target{};
std::atomic<std::size_t> g_min{0}, g_max{0}, g_failed_size{0};
}  // namespace

// A replacement pair over malloc and free: GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One allocation of a size in [g_min, g_max] on the target thread fails, once armed.
void* operator new(std::size_t size) {
  if (g_armed.load() && std::this_thread::get_id() == g_target.load() && size >= g_min && size <= g_max) {
    bool expected = true;
    if (g_armed.compare_exchange_strong(expected, false)) {
      g_failed_size = size;
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;
using velmo::net::Client;
using velmo::net::ClientOptions;
using velmo::net::Engine;
using velmo::net::FetchResult;
using velmo::net::Request;
using velmo::testing::FakeService;
using velmo::testing::run_fetch;
using velmo::testing::url_of;

TEST(EngineCallbackFailure, OneFailedSocketWatchFailsNoOtherTransfer) {
  FakeService service;
  velmo::runtime::Runtime runtime(1, 1);
  std::promise<std::thread::id> worker;
  boost::asio::post(runtime.io(), [&] { worker.set_value(std::this_thread::get_id()); });
  g_target = worker.get_future().get();
  Engine engine(runtime.io());
  ClientOptions options;
  options.ca_file = service.ca_file();
  options.connect_to = {service.connect_to("service.test")};
  options.proxy = velmo::net::ProxyPolicy::None;
  options.total_timeout = 10s;
  Client client(engine, options);
  ASSERT_TRUE(run_fetch(client, Request{"GET", url_of("https://service.test/bytes/1"), {}, std::nullopt}).ok());

  // A transfer waiting for its answer on its own connection.
  std::promise<FetchResult> slow;
  std::thread waiting([&] {
    slow.set_value(run_fetch(client, Request{"GET", url_of("https://service.test/slow-headers/1500"), {}, std::nullopt}));
  });
  while (service.received().size() < 2) std::this_thread::sleep_for(1ms);

  // The next one opens a connection of its own; the block of its socket watch cannot be had.
  g_min = 64;
  g_max = 512;
  g_armed = true;
  auto second = run_fetch(client, Request{"GET", url_of("https://service.test/bytes/1"), {}, std::nullopt});
  g_armed = false;
  std::printf("failed allocation of %zu bytes; second: %s\n", g_failed_size.load(),
              second.ok() ? "ok" : second.error().text.c_str());

  auto first = slow.get_future().get();
  waiting.join();
  EXPECT_TRUE(first.ok()) << first.error().text;
}

}  // namespace
