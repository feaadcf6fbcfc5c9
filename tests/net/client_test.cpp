/*
 * Runs the HTTP client against a fake TLS service on a local port and checks both ends: the result
 * the caller gets, and the requests and connections the service saw. A Client holds options and
 * goes through an Engine, which runs on an io context and keeps connections for reuse. Most tests
 * wait for one call at a time with run_fetch, while the later ones drive the engine from
 * coroutines, from many threads and through its destruction. Scripted answers make the service
 * stall, break off or announce a false length.
 */
#include "net/client.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "net/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/fetch_runner.hpp"
#include "support/refused_port.hpp"
#include "support/service_client.hpp"

namespace {

using namespace std::chrono_literals;
using velmo::CancelSignal;
using velmo::net::Client;
using velmo::net::ClientOptions;
using velmo::net::Engine;
using velmo::net::Failure;
using velmo::net::Request;
using velmo::testing::Answer;
using velmo::testing::FakeService;
using velmo::testing::run_fetch;
using velmo::testing::service_get;
using velmo::testing::service_options;
using velmo::testing::url_of;

// Finds header lines by name whatever their case, and returns them whole, in order and in their
// original spelling: "x-dup" finds both "X-Dup: 1" and "x-dup: 2". The four-iterator std::equal
// also compares lengths, so a name that is only a prefix does not match.
std::vector<std::string> lines_named(const std::vector<std::string>& lines, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    const auto [n, v] = velmo::net::split_header_line(line);
    if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      found.push_back(line);
  }
  return found;
}

class ClientTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the engine goes before the runtime whose context it
  // uses, and the service goes last. Clients are locals of the tests and are gone before any of
  // these.
  FakeService service;
  velmo::runtime::Runtime runtime{1, 1};
  Engine engine{runtime.io()};
};

TEST_F(ClientTest, SendsTheRequestAsGivenAndReturnsTheAnswer) {
  Client client(engine, service_options(service));
  // Two headers differ only in case and one value holds UTF-8 and a tab. None of them may be
  // merged, respelled or refused on the way.
  Request request{"POST",
                  url_of("https://service.test/echo?x=1"),
                  {{"Content-Type", "application/json"}, {"X-Dup", "1"}, {"x-dup", "2"}, {"X-Utf8", "café\t!"}},
                  std::string("{\"a\":1}")};
  auto result = run_fetch(client, request);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value().status, 200);

  const auto received = service.received();
  // Stops the test here if nothing arrived, before received[0] is read.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/echo?x=1");
  EXPECT_EQ(received[0].body, "{\"a\":1}");
  EXPECT_EQ(lines_named(received[0].header_lines, "x-dup"), (std::vector<std::string>{"X-Dup: 1", "x-dup: 2"}));
  EXPECT_EQ(lines_named(received[0].header_lines, "x-utf8"), (std::vector<std::string>{"X-Utf8: café\t!"}));
  EXPECT_EQ(lines_named(received[0].header_lines, "user-agent"),
            (std::vector<std::string>{"User-Agent: VelmoMailDesktop/0.1.0 (linux)"}));
  // The request named neither a user agent nor a host; both are added on the way out, each exactly
  // once.
  EXPECT_EQ(lines_named(received[0].header_lines, "host"), (std::vector<std::string>{"Host: service.test"}));
  EXPECT_EQ(nlohmann::json::parse(result.value().body)["method"], "POST");

  // Methods without a body, and a status that is not a success: still a response.
  for (const char* method : {"GET", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    // A 404 is an answer and not a Failure: result.ok() says only that the exchange worked, so
    // callers have to look at the status themselves.
    auto answer = run_fetch(client, Request{method, url_of("https://service.test/status/404"), {}, std::nullopt});
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer.value().status, 404);
    EXPECT_EQ(answer.value().body, "status 404");
    EXPECT_EQ(service.received().back().method, method);
    EXPECT_EQ(service.received().back().body, "");
  }
}

// The fake's port stands behind http too: a client that took http would connect there.
TEST_F(ClientTest, FetchesOnlyTheSchemesItsOptionsName) {
  auto options = service_options(service);
  // This is curl's HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT form. It sends port 80 of
  // service.test to the fake's port, so an http request has somewhere to arrive and the connection
  // count can show whether it was tried.
  options.connect_to.push_back("service.test:80:127.0.0.1:" + std::to_string(service.port()));
  const Request plain{"GET", url_of("http://service.test/echo"), {}, std::nullopt};
  Client https_only(engine, options);
  auto refused = run_fetch(https_only, plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().failure, Failure::RequestFailed);
  // The scheme is refused before any connection is opened, not after a failed exchange.
  EXPECT_EQ(service.connections(), 0u);

  options.protocols = "http,https";
  Client both(engine, options);
  EXPECT_FALSE(run_fetch(both, plain).ok());  // plain text to a TLS server, but it did connect
  EXPECT_EQ(service.connections(), 1u);
  EXPECT_TRUE(run_fetch(both, service_get("/echo")).ok());
}

// curl gives a body without a type its form type; what is sent is only what the caller gave.
TEST_F(ClientTest, AddsNoContentTypeOfItsOwn) {
  Client client(engine, service_options(service));
  // The body looks like a form field on purpose, the kind of body curl would label by itself.
  ASSERT_TRUE(run_fetch(client, Request{"POST", url_of("https://service.test/echo"), {}, std::string("a=1")}).ok());
  EXPECT_TRUE(lines_named(service.received().back().header_lines, "content-type").empty());
  ASSERT_TRUE(
      run_fetch(
          client,
          Request{"POST", url_of("https://service.test/echo"), {{"content-TYPE", "text/plain"}}, std::string("x")})
          .ok());
  // Exactly one line, in the caller's own spelling: the given type is neither doubled nor
  // normalised.
  EXPECT_EQ(lines_named(service.received().back().header_lines, "content-type"),
            (std::vector<std::string>{"content-TYPE: text/plain"}));
}

TEST_F(ClientTest, KeepsAnswerHeaderLinesInOrderWithDuplicates) {
  Client client(engine, service_options(service));
  auto result = run_fetch(client, service_get("/headers"));
  ASSERT_TRUE(result.ok());
  const auto& lines = result.value().header_lines;
  // The byte 0xE9 alone is not valid UTF-8, so this line also shows that header bytes come back as
  // they were received, without conversion.
  const std::vector<std::string> expected = {"Set-Cookie: a=1", "set-cookie: b=2", "SET-COOKIE: c=3",
                                             "X-High: caf\xe9", "X-Dup: 1",        "X-Dup: 2"};
  const auto first = std::find(lines.begin(), lines.end(), expected.front());
  ASSERT_NE(first, lines.end());
  // Makes sure the range taken next stays inside the vector. Other lines may stand before or after
  // these six, but not between them.
  ASSERT_GE(static_cast<std::size_t>(lines.end() - first), expected.size());
  EXPECT_EQ(std::vector<std::string>(first, first + expected.size()), expected);
  // The status line is not a header and must not be listed among them.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("HTTP/"); }));
}

// The redirect comes back as the answer, with its Location for the caller to judge. One more
// request at the service per code proves that /echo was not fetched behind the caller's back.
TEST_F(ClientTest, NeverFollowsARedirect) {
  Client client(engine, service_options(service));
  for (const int code : {300, 301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    const auto before = service.received().size();
    auto result = run_fetch(client, service_get("/redirect/" + std::to_string(code)));
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result.value().status, code);
    EXPECT_EQ(lines_named(result.value().header_lines, "location"), (std::vector<std::string>{"Location: /echo"}));
    EXPECT_EQ(service.received().size(), before + 1);
  }
}

TEST_F(ClientTest, SendsNoExpectHeaderEvenForLargeBodies) {
  Client client(engine, service_options(service));
  // curl asks for 100-continue by itself above 1 MiB.
  Request request{"PUT", url_of("https://service.test/echo"), {}, std::string(3 << 20, 'b')};
  auto result = run_fetch(client, request);
  ASSERT_TRUE(result.ok()) << result.error().text;
  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body.size(), std::size_t{3} << 20);
  EXPECT_TRUE(lines_named(received[0].header_lines, "expect").empty());
}

// Connections are kept by the engine and not by the client, so the second client's request travels
// on the first one's connection. Five requests, one connection.
TEST_F(ClientTest, ReusesOneConnectionAcrossRequestsAndClients) {
  Client client(engine, service_options(service));
  Client second(engine, service_options(service));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_fetch(client, service_get("/bytes/10")).ok());
  ASSERT_TRUE(run_fetch(second, service_get("/bytes/10")).ok());
  EXPECT_EQ(service.connections(), 1u);
  const auto received = service.received();
  EXPECT_TRUE(std::all_of(received.begin(), received.end(), [](const auto& r) { return r.connection == 1; }));
}

TEST_F(ClientTest, RefusesAnswersOverTheLimitAnnouncedOrRead) {
  auto options = service_options(service);
  options.max_response_bytes = 100'000;
  Client client(engine, options);
  struct Case {
    const char* path;
    bool too_large;
  };
  // The limit is inclusive: 100,000 bytes pass and 100,001 do not, whichever way the body is
  // framed. Chunked bodies and those that end with the connection announce no length, so there the
  // limit can only be met by counting what is read.
  const Case cases[] = {
      {"/bytes/100000", false},   {"/bytes/100001", true},        {"/chunked/100000", false},
      {"/chunked/100001", true},  {"/until-close/100000", false}, {"/until-close/100001", true},
      {"/lying/100001/10", true},  // announced over the limit: refused on the headers alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = run_fetch(client, service_get(c.path));
    if (c.too_large) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().failure, Failure::TooLarge);
      EXPECT_EQ(result.error().text, "too large");
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(result.value().body.size(), 100'000u);
    }
  }
}

TEST_F(ClientTest, RefusesAnAnnouncedOversizeBeforeWaitingForItsBody) {
  auto options = service_options(service);
  options.max_response_bytes = 1000;
  Client client(engine, options);
  Answer answer;
  // With one byte every ten seconds, even these ten bytes would take over a minute. An answer
  // within three seconds therefore cannot have waited for the body.
  answer.body = "0123456789";
  answer.content_length = 5000;  // the body never comes: only the headers can tell
  answer.chunk_bytes = 1;
  answer.between_chunks = 10s;
  service.script("/stall", answer);
  const auto start = std::chrono::steady_clock::now();
  auto result = run_fetch(client, service_get("/stall"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().failure, Failure::TooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The caller's look at the head comes before the size limit, and a body it declines is not
// waited for: the head is the answer.
TEST_F(ClientTest, ABodyTheHeadCheckDeclinesIsNeitherReadNorLimited) {
  auto options = service_options(service);
  options.max_response_bytes = 1000;
  Client client(engine, options);
  Answer answer;
  answer.status = 404;
  answer.headers = {{"X-Seen", "yes"}};
  answer.body = "0123456789";
  answer.content_length = 5000;  // above the limit, and the body never comes whole
  answer.chunk_bytes = 1;
  answer.between_chunks = 10s;
  // The same answer is served twice. Declined, it is a success with status 404 and an empty body,
  // although 5000 is over the limit of 1000; wanted, the limit applies and the call fails as
  // TooLarge.
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    // A script serves one request and is then used up, so each round has to set it again.
    service.script("/stall", answer);
    auto request = service_get("/stall");
    int asked = 0;
    // Called once, with the status and headers filled in and the body still empty. It may capture
    // locals by reference because run_fetch does not return before the call has ended.
    request.wants_body = [&](const velmo::net::Response& head) {
      ++asked;
      EXPECT_EQ(head.status, 404);
      EXPECT_EQ(lines_named(head.header_lines, "x-seen"), std::vector<std::string>{"X-Seen: yes"});
      EXPECT_TRUE(head.body.empty());
      return wanted;
    };
    const auto start = std::chrono::steady_clock::now();
    auto result = run_fetch(client, std::move(request));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(asked, 1);
    if (wanted) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().failure, Failure::TooLarge);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(result.value().status, 404);
      EXPECT_EQ(lines_named(result.value().header_lines, "x-seen"), std::vector<std::string>{"X-Seen: yes"});
      EXPECT_TRUE(result.value().body.empty());
    }
  }
}

TEST_F(ClientTest, RefusesControlBytesInHeadersBeforeSendingAnything) {
  Client client(engine, service_options(service));
  struct Case {
    const char* name;
    std::string value;
  };
  // A line break inside a value would end the header and start another of the sender's choosing,
  // as "Injected: 1" shows. Bad names are refused just like bad values, and that includes an empty
  // one.
  const Case cases[] = {
      {"X-Line", "a\r\nInjected: 1"},
      {"X-Lf", "a\nb"},
      {"X-Cr", "a\rb"},
      {"X-Nul", std::string("a\0b", 3)},
      {"X-Del", "a\x7f"},
      {"X-Esc", "\x1b"},
      {"Bad Name", "v"},
      {"", "v"},
      {"Bad:Name", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = service_get("/echo");
    // The first header is fine, so this shows that one bad header stops the whole request instead
    // of being left out.
    request.headers = {{"Accept", "*/*"}, {c.name, c.value}};
    auto result = run_fetch(client, request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().failure, Failure::RequestFailed);
  }
  EXPECT_TRUE(service.received().empty());
  // Stronger than the line above: the check comes before connecting, so the service does not even
  // see a connection.
  EXPECT_EQ(service.connections(), 0u);
}

TEST_F(ClientTest, CancelsFromAnotherThreadAtOnce) {
  Client client(engine, service_options(service));
  // Shared with the canceller thread, which holds its own reference, so the signal lives until
  // both sides are done with it.
  auto cancel = std::make_shared<CancelSignal>();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The service would hold its headers back for eight seconds, and the cancel comes after 200 ms.
  // Ending within three seconds shows that the running transfer was interrupted.
  auto result = run_fetch(client, service_get("/slow-headers/8000"), cancel);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().failure, Failure::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Already cancelled: nothing is sent.
  const auto before = service.received().size();
  auto early = run_fetch(client, service_get("/echo"), cancel);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().failure, Failure::Cancelled);
  EXPECT_EQ(service.received().size(), before);

  // The engine goes on serving after a dropped transfer.
  auto after = run_fetch(client, service_get("/bytes/3"));
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after.value().body, "xxx");
}

TEST_F(ClientTest, TimesOutOnSlowHeadersAndSlowBodies) {
  auto options = service_options(service);
  // The limit covers the whole exchange: it must strike both while waiting for headers and when
  // the headers are in but the body lags. Both delays of 5000 are far longer than 400 ms.
  options.total_timeout = 400ms;
  Client client(engine, options);
  for (const char* path : {"/slow-headers/5000", "/slow-body/5000"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto result = run_fetch(client, service_get(path));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().failure, Failure::TimedOut);
    EXPECT_EQ(result.error().text, "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(ClientTest, ReportsCouldNotConnect) {
  // Kept alive for the whole test, so the port goes on refusing while it is in use.
  const velmo::testing::RefusedPort refusing;
  const std::uint16_t closed_port = refusing.port();
  auto options = service_options(service);
  // Replaces the mapping to the fake instead of adding to it, so the refused port is the only
  // place this client can go.
  options.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(closed_port)};
  Client refused(engine, options);
  auto result = run_fetch(refused, service_get("/echo"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().failure, Failure::CouldNotConnect);
  EXPECT_EQ(result.error().text, "could not connect");

  // A server whose certificate the client does not trust is no connection either.
  auto untrusting = service_options(service);
  // With no CA file of its own the client falls back on the system's store, which does not vouch
  // for the fake's certificate. The port is the working one, so only the TLS handshake can fail.
  untrusting.ca_file.reset();
  Client system_store(engine, untrusting);
  auto unverified = run_fetch(system_store, service_get("/echo"));
  ASSERT_FALSE(unverified.ok());
  EXPECT_EQ(unverified.error().failure, Failure::CouldNotConnect);
}

TEST_F(ClientTest, ABrokenAnswerIsARequestFailure) {
  Client client(engine, service_options(service));
  Answer dropped;
  dropped.drop = true;  // the connection closes with no answer at all
  service.script("/dropped", dropped);
  // The first path announces 100 bytes and sends 10, so the body ends 90 short. That must be a
  // failure, not a success with a truncated body.
  for (const char* path : {"/lying/100/10", "/dropped"}) {
    SCOPED_TRACE(path);
    auto result = run_fetch(client, service_get(path));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().failure, Failure::RequestFailed);
  }
}

// Destroying an engine has to end the calls still running on it, or their callers would wait for
// ever. They end as Cancelled, although nobody raised a cancel signal.
TEST(Engine, CompletesTransfersStillRunningWhenItStops) {
  FakeService service;
  velmo::runtime::Runtime runtime(1, 1);
  std::optional<velmo::net::FetchResult> outcome;
  // Declared outside the block because the thread is still waiting in its call when the engine
  // goes, and can only be joined afterwards.
  std::thread waiter;
  {
    Engine engine(runtime.io());
    Client client(engine, service_options(service));
    waiter = std::thread([&] { outcome.emplace(run_fetch(client, service_get("/slow-headers/8000"))); });
    while (service.received().empty()) std::this_thread::sleep_for(10ms);
  }
  // After the join, outcome can be read without a lock.
  waiter.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().failure, Failure::Cancelled);
}

// A caller on the engine's own context: the whole request runs on the one thread that runs it,
// no other thread woken, and the context runs out of work once the answer is in, the connection
// kept for the next request all the same.
TEST(Engine, RunsARequestOnTheThreadThatRunsItsContext) {
  FakeService service;
  boost::asio::io_context io;
  Engine engine(io);
  Client client(engine, service_options(service));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Records which thread called wants_body. That callback runs in the middle of the transfer, so
    // it shows where the engine does its work.
    std::optional<std::thread::id> asked_on;
    auto request = service_get("/bytes/5");
    request.wants_body = [&](const velmo::net::Response&) {
      asked_on = std::this_thread::get_id();
      return true;
    };
    std::optional<velmo::net::FetchResult> outcome;
    boost::asio::co_spawn(
        io, client.fetch(std::move(request)),
        [&](std::exception_ptr, velmo::net::FetchResult result) { outcome.emplace(std::move(result)); });
    // A context that has run out of work stays stopped, and without this the second round's run()
    // would return at once with no outcome.
    io.restart();
    // Returns only when no work is left. If the idle connection counted as work, the test would
    // hang here.
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok()) << outcome->error().text;
    EXPECT_EQ(outcome->value().body, "xxxxx");
    EXPECT_EQ(asked_on, std::this_thread::get_id());
  }
  // Both rounds used one connection, so it survived the time between them when nothing was running
  // the context.
  EXPECT_EQ(service.connections(), 1u);
}

std::size_t requests_to(const FakeService& service, std::string_view target) {
  std::size_t count = 0;
  // Adds 1 for each match, as a bool converts to 0 or 1.
  for (const auto& received : service.received()) count += received.target == target;
  return count;
}

// Callers on threads of their own and on the engine's many-threaded context at once, some
// cancelled from yet other threads, and an engine that goes with calls still running: every call
// ends, and with what it should. A socket the reactor lost track of stalls a call until its
// time-out instead.
TEST(Engine, ServesCallersOnManyThreadsUntilItGoes) {
  FakeService service;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    velmo::runtime::Runtime runtime(4, 1);
    // Written by the caller threads and by the runtime's threads at the same time, hence atomic.
    // They stand outside the engine's block because the last callbacks may run while the engine is
    // going or just after.
    std::atomic<int> answered{0}, cancelled{0}, wrong{0};
    // Sorts each result into exactly one counter. A Cancelled result is accepted only from a call
    // that had a canceller; from a quick call it counts as wrong, as does a time-out.
    const auto tally = [&](const velmo::net::FetchResult& result, bool may_be_cancelled) {
      if (result.ok())
        ++answered;
      else if (may_be_cancelled && result.error().failure == Failure::Cancelled)
        ++cancelled;
      else
        ++wrong;
    };
    {
      Engine engine(runtime.io());
      auto options = service_options(service);
      // Long enough that a loaded machine does not reach them by accident, yet finite, so a
      // stalled call comes back as TimedOut and shows up in wrong.
      options.connect_timeout = 20s;
      options.total_timeout = 30s;
      Client client(engine, options);
      std::vector<std::thread> callers;
      for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
          for (int i = 0; i < 20; ++i) {
            // True for i = 0, 5, 10 and 15, so 4 of each caller's 20 calls are slow and get
            // cancelled after 5 ms, long before their headers are due.
            const bool slow = i % 5 == 0;
            auto cancel = std::make_shared<CancelSignal>();
            std::thread canceller;
            if (slow)
              canceller = std::thread([cancel] {
                std::this_thread::sleep_for(5ms);
                cancel->cancel();
              });
            tally(run_fetch(client, service_get(slow ? "/slow-headers/5000" : "/bytes/100"), cancel), slow);
            // Must be joined before the next round of the loop, since destroying a thread that is
            // still joinable ends the program.
            if (canceller.joinable()) canceller.join();
          }
        });
      // These 40 calls run on the runtime's threads while the six callers are busy. Each callback
      // counts its result before lowering left, so at zero all 40 are tallied. The wait for zero
      // also keeps left and the block's other locals alive as long as the callbacks use them.
      std::atomic<int> left{40};
      for (int i = 0; i < 40; ++i)
        boost::asio::co_spawn(runtime.io(), client.fetch(service_get("/bytes/1000")),
                              [&](std::exception_ptr, velmo::net::FetchResult r) {
                                tally(r, false);
                                --left;
                              });
      for (auto& caller : callers) caller.join();
      while (left > 0) std::this_thread::sleep_for(1ms);
      // The service is shared by the five rounds, so earlier requests are still in its list and
      // only the increase counts. The path differs from the callers' 5000 to keep the two groups
      // apart.
      const std::size_t before = requests_to(service, "/slow-headers/5001");
      for (int i = 0; i < 8; ++i)
        boost::asio::co_spawn(runtime.io(), client.fetch(service_get("/slow-headers/5001")),
                              [&](std::exception_ptr, velmo::net::FetchResult r) {
                                if (!r.ok() && r.error().failure == Failure::Cancelled)
                                  ++cancelled;
                                else
                                  ++wrong;
                              });
      // The client must outlive the calls' start; the engine then goes with all eight running.
      while (requests_to(service, "/slow-headers/5001") < before + 8) std::this_thread::sleep_for(1ms);
    }
    // The eight callbacks may still be running when the block ends, so their results are awaited,
    // but not for ever: a lost call then fails the count below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (answered + cancelled + wrong < 6 * 20 + 40 + 8 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(wrong.load(), 0);
    // 6 × 20 + 40 + 8 = 168 calls per round, each of which ended in one of the two permitted ways.
    EXPECT_EQ(answered + cancelled, 6 * 20 + 40 + 8);
    // 24 cancelled by their callers' signals and 8 by the engine's end, which leaves 136 answered.
    EXPECT_EQ(cancelled.load(), 6 * 4 + 8);
  }
}

// The first request leaves a kept-alive connection; the second, on it, is read and the connection
// closes without an answer, as a server does that goes away at that moment. curl retries on a
// fresh connection what was sent on a reused one: only idempotent requests may be sent again.
TEST(Replay, ARequestThatMustNotRepeatIsSentOnceWhenItsReusedConnectionCloses) {
  // POST appears with a body, with an empty one and with none, because the rule depends on the
  // method and not on whether there is something to send. PUT has a body and is still sent again.
  const struct {
    std::string method;
    std::optional<std::string> body;
    bool resent;
  } cases[] = {
      {"POST", R"({"refreshToken":"rt-1"})", false},
      {"PATCH", "{}", false},
      {"POST", "", false},
      {"POST", std::nullopt, false},
      {"GET", std::nullopt, true},
      {"PUT", "{}", true},
      {"DELETE", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body of " + std::to_string(c.body->size()) : " without a body"));
    // A new service, runtime and engine for each case, so that the connection reused is the one
    // opened just below and the counts start at zero.
    FakeService service;
    velmo::runtime::Runtime runtime(1, 1);
    Engine engine(runtime.io());
    Client client(engine, service_options(service));
    // Leaves the kept connection behind. Without it the next request would go out on a fresh
    // connection, and there would be no reuse to test.
    ASSERT_TRUE(run_fetch(client, Request{"GET", url_of("https://service.test/echo"), {}, std::nullopt}).ok());
    Answer gone;
    gone.drop = true;
    service.script("/once", gone);

    auto result = run_fetch(client, Request{c.method, url_of("https://service.test/once"), {}, c.body});
    // Counted at the service, since the caller's result alone cannot tell how often a request
    // arrived.
    EXPECT_EQ(requests_to(service, "/once"), c.resent ? 2u : 1u);
    if (c.resent) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value().status, 404);  // the script was used up by the first sending
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().failure, Failure::RequestFailed);
    }
  }
}

// The other side of the rule: keeping a POST from being repeated must not cost a new connection
// each time. Three POSTs in a row still share one.
TEST(Replay, AnUnrepeatableRequestStillReusesAKeptConnection) {
  FakeService service;
  velmo::runtime::Runtime runtime(1, 1);
  Engine engine(runtime.io());
  Client client(engine, service_options(service));
  for (int i = 0; i < 3; ++i) {
    auto result =
        run_fetch(client, Request{"POST", url_of("https://service.test/echo"), {}, "body " + std::to_string(i)});
    ASSERT_TRUE(result.ok());
    // The echo contains this round's own body, so an answer left over from an earlier request on
    // the shared connection would be noticed.
    EXPECT_NE(result.value().body.find("body " + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ(service.connections(), 1u);
}

}  // namespace
