// Hostile servers and stressful callers against the HTTP engine.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "net/client.hpp"
#include "net/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/fetch_runner.hpp"
#include "support/service_client.hpp"

namespace {

using namespace std::chrono_literals;
using velmo::CancelSignal;
using velmo::net::Client;
using velmo::net::ClientOptions;
using velmo::net::Engine;
using velmo::net::Failure;
using velmo::net::FetchResult;
using velmo::net::Request;
using velmo::testing::FakeService;
using velmo::testing::run_fetch;
using velmo::testing::service_get;
using velmo::testing::service_options;
using velmo::testing::url_of;

// A name curl leaves to getaddrinfo on its resolver thread: the thread's wake-up socket pair is
// watched through the socket callback and closed, and the connection's socket that curl opens right
// after takes the number it had. It must be watched anew, or the request stalls until a time-out.
// (Passes with curl 7.88.1, which reports the pair gone before it closes it.)
TEST(EngineAttack, ANameCurlResolvesItselfDoesNotStallTheConnection) {
  FakeService service;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    velmo::runtime::Runtime runtime(1, 1);
    Engine engine(runtime.io());
    auto options = service_options(service);
    options.connect_to = {"service.test:443:127.1:" + std::to_string(service.port())};
    options.connect_timeout = 3s;
    options.total_timeout = 4s;
    Client client(engine, options);
    const auto start = std::chrono::steady_clock::now();
    auto result = run_fetch(client, service_get("/bytes/10"));
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result.value().body, "xxxxxxxxxx");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// The destructor may run while nobody runs the engine's context; a transfer handed to `start` just
// before waits there in a queued job. It completes as cancelled when the engine goes, and a cancel
// that fires after that touches nothing of the engine.
TEST(EngineAttack, ACancelAfterTheEngineWentTouchesNothingOfIt) {
  FakeService service;
  boost::asio::io_context engine_io;  // not run until the end
  auto engine = std::make_unique<Engine>(engine_io);
  auto client = std::make_unique<Client>(*engine, service_options(service));
  auto cancel = std::make_shared<CancelSignal>();
  boost::asio::io_context caller;
  std::optional<FetchResult> outcome;
  boost::asio::co_spawn(caller, client->fetch(service_get("/echo"), cancel),
                        [&](std::exception_ptr, FetchResult result) { outcome.emplace(std::move(result)); });
  caller.poll();  // the fetch is started: its job waits on the engine's strand
  ASSERT_FALSE(outcome.has_value());
  client.reset();
  engine.reset();  // completes what was running: nothing was
  std::thread([&] { cancel->cancel(); }).join();
  caller.restart();
  caller.run_for(2s);
  engine_io.run_for(200ms);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().failure, Failure::Cancelled);
}

// Many requests at once from the engine's own many-threaded context, each cancelled at a random
// moment (or not) from other threads: each completes exactly once, and promptly.
TEST(EngineAttack, AThousandRequestsCancelledAtRandomMomentsEachCompleteOnce) {
  FakeService service;
  velmo::runtime::Runtime runtime(4, 1);
  constexpr int kCount = 1000;
  std::vector<std::atomic<int>> completions(kCount);
  std::atomic<int> done{0}, answered{0}, cancelled{0}, wrong{0};
  {
    Engine engine(runtime.io());
    auto options = service_options(service);
    options.connect_timeout = 30s;
    options.total_timeout = 60s;
    Client client(engine, options);
    std::vector<std::shared_ptr<CancelSignal>> cancels;
    std::mt19937 random(7);
    for (int i = 0; i < kCount; ++i) {
      auto cancel = std::make_shared<CancelSignal>();
      cancels.push_back(cancel);
      const auto path = i % 3 == 0 ? "/slow-body/300" : "/bytes/2000";
      auto strand = boost::asio::make_strand(runtime.io());
      boost::asio::co_spawn(strand, client.fetch(service_get(path), cancel), [&, i](std::exception_ptr, FetchResult r) {
        ++completions[i];
        if (r.ok())
          ++answered;
        else if (r.error().failure == Failure::Cancelled)
          ++cancelled;
        else
          ++wrong;
        ++done;
      });
    }
    std::vector<std::thread> cancellers;
    for (int t = 0; t < 4; ++t)
      cancellers.emplace_back([&, t] {
        std::mt19937 r(t);
        for (int i = t; i < kCount; i += 4) {
          if (r() % 2) continue;
          std::this_thread::sleep_for(std::chrono::microseconds(r() % 500));
          cancels[i]->cancel();
        }
      });
    for (auto& c : cancellers) c.join();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done < kCount && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), kCount);
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(completions[i].load(), 1) << i;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A server that announces the limit and sends ten bytes, or none: the room reserved for the
// announced size is never written (a wipe of the whole capacity would touch every page of it on the
// engine's strand), so a hostile server's lie costs address space, not memory written.
TEST(EngineAttack, AnAnnouncedLengthThatIsNeverSentCostsNoMemoryWritten) {
  FakeService service;
  velmo::runtime::Runtime runtime(1, 1);
  Engine engine(runtime.io());
  auto options = service_options(service);
  options.max_response_bytes = std::size_t{64} << 20;
  Client client(engine, options);
  ASSERT_TRUE(run_fetch(client, service_get("/bytes/10")).ok());  // connection and TLS set up
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& c : {Case{"/lying/67108864/10", false}, Case{"/lying/67108864/0", false}}) {
    SCOPED_TRACE(c.path);
    const long before = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    auto result = run_fetch(client, service_get(c.path));
    const auto took = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(200ms);  // the engine lets go of the transfer after the caller resumed
    const long pages = minor_faults() - before;
    EXPECT_EQ(result.ok(), c.ok);
#if defined(__SANITIZE_ADDRESS__)
    (void)pages;  // the sanitizer writes the shadow of the reservation when it is made and freed
    (void)took;
#else
    EXPECT_LT(pages, 2048) << "pages touched: " << pages << " in "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
#endif
  }
}

// Counts the call, then goes into the client without a pause.
boost::asio::awaitable<FetchResult> counted_fetch(Client& client, Request request, std::shared_ptr<CancelSignal> cancel,
                                                  std::atomic<int>& entered) {
  ++entered;
  co_return co_await client.fetch(std::move(request), std::move(cancel));
}

// The engine destroyed at a random moment with many transfers in every state, the runtime's
// workers running on and cancels still firing from other threads: every call ends once, cancelled
// or answered, and nothing is touched after it is gone.
TEST(EngineAttack, TheEngineGoesAtARandomMomentUnderLoad) {
  FakeService service;
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    velmo::runtime::Runtime runtime(4, 1);
    constexpr int kCount = 60;
    std::atomic<int> done{0}, wrong{0}, entered{0};
    std::vector<std::shared_ptr<CancelSignal>> cancels;
    for (int i = 0; i < kCount; ++i) cancels.push_back(std::make_shared<CancelSignal>());
    std::thread canceller;
    {
      Engine engine(runtime.io());
      Client client(engine, service_options(service));
      for (int i = 0; i < kCount; ++i) {
        const char* path = i % 4 == 0 ? "/slow-headers/2000" : i % 4 == 1 ? "/slow-body/200" : "/bytes/5000";
        boost::asio::co_spawn(runtime.io(), counted_fetch(client, service_get(path), cancels[i], entered),
                              [&](std::exception_ptr, FetchResult r) {
                                if (!r.ok() && r.error().failure != Failure::Cancelled) ++wrong;
                                ++done;
                              });
      }
      while (entered < kCount) std::this_thread::yield();
      std::this_thread::sleep_for(1ms);  // the last ones are past `start` (the client must outlive it)
      canceller = std::thread([&, seed = random()] {
        std::mt19937 r(seed);
        for (int i = 0; i < kCount; i += 2) {
          std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
          cancels[i]->cancel();
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done < kCount && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    canceller.join();
    EXPECT_EQ(done.load(), kCount);
    EXPECT_EQ(wrong.load(), 0);
  }
}

// "HEAD" asks for no answer body, and its Content-Length is the size of a body that is never
// sent: the size limit, which applies only to a body that was asked for, has nothing to refuse.
TEST(EngineAttack, AHeadAnswerIsNotRefusedForTheLengthItAnnounces) {
  FakeService service;
  velmo::runtime::Runtime runtime(1, 1);
  Engine engine(runtime.io());
  auto options = service_options(service);
  options.max_response_bytes = 100'000;
  Client client(engine, options);
  for (const std::uint64_t announced : {50'000u, 200'000u}) {
    SCOPED_TRACE(announced);
    velmo::testing::Answer head;  // the headers a GET would have, no body, then the connection closes
    head.content_length = announced;
    service.script("/head", head);
    auto result = run_fetch(client, Request{"HEAD", url_of("https://service.test/head"), {}, std::nullopt});
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result.value().status, 200);
    EXPECT_EQ(result.value().body, "");
  }
}

// Requests one after another on kept connections, from callers on the engine's own four-threaded
// context and from a thread of their own, the server now and then closing a kept connection after
// its answer: a reused socket's readiness is never missed, so no request waits for its time-out.
TEST(EngineAttack, ReusedConnectionsNeverStallARequest) {
  FakeService service;
  std::atomic<int> served{0};
  service.route("/sometimes-close", [&](const velmo::testing::Received&) {
    velmo::testing::Answer answer;
    answer.body = "ok";
    answer.close = ++served % 3 == 0;
    return answer;
  });
  velmo::runtime::Runtime runtime(4, 1);
  Engine engine(runtime.io());
  auto options = service_options(service);
  options.total_timeout = 3s;
  Client client(engine, options);
  std::atomic<int> slow{0}, failed{0};
  const auto one = [&](bool on_runtime) {
    const auto start = std::chrono::steady_clock::now();
    FetchResult result = velmo::net::fetch_error(Failure::RequestFailed);
    if (on_runtime) {
      std::promise<FetchResult> got;
      boost::asio::co_spawn(runtime.io(), client.fetch(service_get("/sometimes-close")),
                            [&](std::exception_ptr, FetchResult r) { got.set_value(std::move(r)); });
      result = got.get_future().get();
    } else {
      result = run_fetch(client, service_get("/sometimes-close"));
    }
    if (!result.ok()) ++failed;
    if (std::chrono::steady_clock::now() - start > 1s) ++slow;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) one((i + t) % 2 == 0);
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(slow.load(), 0);
}

// A plain HTTP server that reads the request's head, then trickles an answer a byte at a time.
struct Trickle {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping{false};
  std::thread thread;
  Trickle() {
    thread = std::thread([this] {
      boost::system::error_code error;
      auto socket = acceptor.accept(error);
      if (error) return;
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && boost::asio::read(socket, boost::asio::buffer(&c, 1), error) == 1)
        head += c;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
      for (const char byte : answer) {
        if (stopping || boost::asio::write(socket, boost::asio::buffer(&byte, 1), error) != 1) return;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Trickle() {
    stopping = true;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    thread.join();
  }
};

// Every byte comes in time, the whole answer never: the total time-out ends it, once.
TEST(EngineAttack, AnAnswerTrickledInTimesOutOnTheTotal) {
  Trickle trickle;
  velmo::runtime::Runtime runtime(2, 1);
  Engine engine(runtime.io());
  ClientOptions options;
  options.proxy = velmo::net::ProxyPolicy::None;
  options.protocols = "http";
  options.connect_timeout = 500ms;
  options.total_timeout = 1500ms;
  Client client(engine, options);
  const auto start = std::chrono::steady_clock::now();
  auto result = run_fetch(
      client, Request{"GET",
                      url_of("http://127.0.0.1:" + std::to_string(trickle.acceptor.local_endpoint().port()) + "/"),
                      {},
                      std::nullopt});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().failure, Failure::TimedOut);
  EXPECT_GT(took, 1400ms);
  EXPECT_LT(took, 2500ms);
}

// A plain TCP server that accepts and then never says a word.
struct Silent {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<boost::asio::ip::tcp::socket> held;
  std::thread thread;
  Silent() {
    thread = std::thread([this] {
      for (;;) {
        boost::system::error_code error;
        auto socket = acceptor.accept(error);
        if (error) return;
        held.push_back(std::move(socket));
      }
    });
  }
  ~Silent() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    thread.join();
  }
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
};

// Accepted and never answered, not even the TLS handshake: the connect time-out ends it, once.
TEST(EngineAttack, AServerThatAcceptsAndNeverAnswersTimesOutOnce) {
  Silent silent;
  velmo::runtime::Runtime runtime(2, 1);
  Engine engine(runtime.io());
  ClientOptions options;
  options.proxy = velmo::net::ProxyPolicy::None;
  options.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(silent.port())};
  options.connect_timeout = 300ms;
  options.total_timeout = 5s;
  Client client(engine, options);
  std::atomic<int> calls{0};
  std::optional<FetchResult> outcome;
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, client.fetch(service_get("/echo")), [&](std::exception_ptr, FetchResult r) {
    ++calls;
    outcome.emplace(std::move(r));
  });
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().failure, Failure::TimedOut);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
