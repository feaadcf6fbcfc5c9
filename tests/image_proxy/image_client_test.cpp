// The image client against the loopback fake: a test resolver names the fake, and the address
// rule allows 127.0.0.1 alone, standing in for "public"; every other address is "private".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "image_proxy/image_client.hpp"
#include "image_proxy/image_proxy.hpp"
#include "net/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/fetch_runner.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = velmo::image_proxy;
using velmo::testing::Answer;
using velmo::testing::Received;
using velmo::testing::url_of;

using Headers = std::vector<std::pair<std::string, std::string>>;

const auto kAllowed = asio::ip::make_address("127.0.0.1");

class ImageClientTest : public ::testing::Test {
 protected:
  ImageClientTest() : m_service(velmo::testing::FakeServiceOptions{{"images.test", "other.test"}}) {
    m_resolve = [this](const std::string& host) -> velmo::Result<ip::Endpoints> {
      if (host != "images.test" && host != "other.test") return velmo::Error{"unknown"};
      return ip::Endpoints{{kAllowed, m_service.port()}};
    };
  }

  ip::ImageClientOptions options(std::size_t in_flight = ip::kMaxFetchesInFlight) {
    ip::ImageClientOptions options;
    options.resolve = [this](const std::string& host, std::uint16_t port) {
      EXPECT_EQ(port, 443);
      ++m_lookups;
      return m_resolve(host);
    };
    options.allow_address = [](const asio::ip::address& address) { return address == kAllowed; };
    options.ca_file = m_service.ca_file();
    options.max_in_flight = in_flight;
    return options;
  }

  ip::ImageAnswer fetch(const std::string& url) {
    ip::ImageClient client(m_engine, m_blocking, options());
    return run(client, url);
  }

  static ip::ImageAnswer run(ip::ImageClient& client, const std::string& url) {
    asio::io_context io;
    ip::ImageAnswer answer;
    asio::co_spawn(io, client.fetch(velmo::url::parse(url).value()),
                   [&](std::exception_ptr, ip::ImageAnswer got) { answer = std::move(got); });
    io.run();
    return answer;
  }

  void image(const std::string& path, Headers headers, std::string body = "PNG",
             Answer::Framing framing = Answer::Framing::ContentLength, int status = 200) {
    m_service.route(path, [=](const Received&) {
      Answer answer;
      answer.status = status;
      answer.headers = headers;
      answer.body = body;
      answer.framing = framing;
      answer.chunk_bytes = 1 << 16;
      return answer;
    });
  }
  void redirect(const std::string& path, const std::string& location) {
    image(path, {{"Location", location}}, "", Answer::Framing::ContentLength, 302);
  }
  std::size_t requests_for(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& received : m_service.received()) count += received.target == target;
    return count;
  }

  velmo::testing::FakeService m_service;
  asio::thread_pool m_blocking{2};
  velmo::runtime::Runtime m_runtime{1, 1};
  velmo::net::Engine m_engine{m_runtime.io()};  // before the runtime, the pool and the fake go
  std::function<velmo::Result<ip::Endpoints>(const std::string&)> m_resolve;
  std::atomic<int> m_lookups{0};
};

TEST_F(ImageClientTest, ServesTheImageWithTheUpstreamTypeAndNothingElseOfTheUpstreamAnswer) {
  image("/a.png", {{"Content-Type", "image/png"}, {"Set-Cookie", "a=1"}, {"X-Frame-Options", "DENY"}}, "PNGDATA",
        Answer::Framing::ContentLength, 203);
  // The proxy environment is not the image client's business: connections are always direct.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  const auto answer = fetch("https://images.test/a.png");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");

  EXPECT_EQ(answer.status, 200);
  const Headers expected = {{"content-type", "image/png"},
                            {"cache-control", "no-store"},
                            {"x-content-type-options", "nosniff"},
                            {"content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"}};
  EXPECT_EQ(answer.headers, expected);
  EXPECT_EQ(answer.body, "PNGDATA");
  const auto received = m_service.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& lines = received[0].header_lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "User-Agent: Mozilla/5.0 (compatible; VelmoMail)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "accept: image/*"), lines.end());
}

TEST_F(ImageClientTest, OnlyTwoHundredsWithAnImageTypeAreServed) {
  struct Case {
    std::string path;
    int upstream;
    std::optional<std::string> type;
    int status;
  };
  const std::vector<Case> cases = {
      {"/svg", 200, "image/svg+xml", 200},
      {"/caps", 200, "IMAGE/PNG; charset=binary", 200},
      {"/bare", 200, "image/", 415},
      {"/html", 200, "text/html", 415},
      {"/untyped", 200, std::nullopt, 415},
      {"/empty", 204, std::nullopt, 415},
      {"/missing", 404, "image/png", 502},
      {"/broken", 500, "image/png", 502},
      {"/moved-nowhere", 302, "image/png", 502},  // a redirect without a Location
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.type) headers.emplace_back("Content-Type", *c.type);
    image(c.path, headers, c.upstream == 204 ? "" : "body", Answer::Framing::ContentLength, c.upstream);
    const auto answer = fetch("https://images.test" + c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer.headers.at(0), (std::pair<std::string, std::string>("content-type", *c.type))) << c.path;
    } else {
      EXPECT_EQ(answer.headers, (Headers{{"cache-control", "no-store"}})) << c.path;
      EXPECT_TRUE(answer.body.empty()) << c.path;
    }
  }
}

// Only an image answer is held to the size limit: a redirect, another status or another type is
// judged on its headers, and its body is not read (a lying length would fail the read).
TEST_F(ImageClientTest, TheSizeLimitComesAfterTheRedirectTheStatusAndTheType) {
  constexpr std::uint64_t kLarge = std::uint64_t{20} << 20;
  constexpr std::size_t kOver = ip::kMaxImageBytes + 1;
  constexpr auto kLength = Answer::Framing::ContentLength;
  constexpr auto kChunked = Answer::Framing::Chunked;
  const Headers png = {{"Content-Type", "image/png"}};
  struct Case {
    std::string path;
    int upstream;
    Headers headers;
    std::size_t body_bytes;
    Answer::Framing framing;
    std::optional<std::uint64_t> announced;  // a Content-Length other than the body's
    int status;
  };
  const std::vector<Case> cases = {
      {"/moved-large", 302, {{"Location", "/image.png"}}, 10, kLength, kLarge, 200},
      {"/missing-large", 404, png, kOver, kChunked, std::nullopt, 502},
      {"/html-large", 200, {{"Content-Type", "text/html"}}, 10, kLength, kLarge, 415},
      {"/announced-over", 200, png, 10, kLength, kOver, 413},
      {"/over", 200, png, kOver, kLength, std::nullopt, 413},
      {"/over-chunked", 200, png, kOver, kChunked, std::nullopt, 413},
      {"/exact", 200, png, ip::kMaxImageBytes, kLength, std::nullopt, 200},
      {"/exact-chunked", 200, png, ip::kMaxImageBytes, kChunked, std::nullopt, 200},
  };
  image("/image.png", {{"Content-Type", "image/png"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    m_service.route(c.path, [&c](const Received&) {
      Answer answer;
      answer.status = c.upstream;
      answer.headers = c.headers;
      answer.body.assign(c.body_bytes, 'x');
      answer.framing = c.framing;
      answer.content_length = c.announced;
      answer.chunk_bytes = 1 << 16;
      return answer;
    });
    const auto answer = fetch("https://images.test" + c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(answer.body.empty());
    } else if (c.upstream == 200) {
      EXPECT_EQ(answer.body.size(), c.body_bytes);
    }
  }
  EXPECT_EQ(requests_for("/image.png"), 1u);
}

TEST_F(ImageClientTest, ANameIsFetchedOnlyFromTheAddressesTheRuleAllows) {
  image("/a.png", {{"Content-Type", "image/png"}});
  const auto other = asio::ip::make_address("10.0.0.1");
  const auto loopback_too = asio::ip::make_address("127.0.0.2");

  m_resolve = [&](const std::string&) {
    return velmo::Result<ip::Endpoints>(ip::Endpoints{{other, 443}, {loopback_too, m_service.port()}});
  };
  EXPECT_EQ(fetch("https://images.test/a.png").status, 502);  // private answers only
  m_resolve = [&](const std::string&) { return velmo::Result<ip::Endpoints>(velmo::Error{"no such name"}); };
  EXPECT_EQ(fetch("https://images.test/a.png").status, 502);  // the resolver failed
  EXPECT_EQ(m_service.connections(), 0u);

  // Mixed: the private address comes first and is never tried (it would not answer).
  m_resolve = [&](const std::string&) {
    return velmo::Result<ip::Endpoints>(ip::Endpoints{{other, 443}, {kAllowed, m_service.port()}});
  };
  EXPECT_EQ(fetch("https://images.test/a.png").status, 200);
}

// Nothing listens at 127.0.0.2 to 127.0.0.7: each refuses the connection, and the seventh
// address, the fake's, serves the image.
TEST_F(ImageClientTest, EveryAllowedAddressIsTriedInTheResolversOrder) {
  image("/a.png", {{"Content-Type", "image/png"}});
  m_resolve = [&](const std::string&) {
    ip::Endpoints endpoints;
    for (int last = 2; last <= 7; ++last)
      endpoints.emplace_back(asio::ip::make_address("127.0.0." + std::to_string(last)), m_service.port());
    endpoints.emplace_back(kAllowed, m_service.port());
    return velmo::Result<ip::Endpoints>(endpoints);
  };
  auto loopback = options();
  loopback.allow_address = [](const asio::ip::address& address) { return address.is_loopback(); };
  ip::ImageClient client(m_engine, m_blocking, loopback);
  const auto answer = run(client, "https://images.test/a.png");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "PNG");
  EXPECT_EQ(m_service.connections(), 1u);
}

TEST_F(ImageClientTest, EveryHopIsResolvedAgainSoANameThatTurnsPrivateIsRefused) {
  redirect("/first.png", "/second.png");
  image("/second.png", {{"Content-Type", "image/png"}});
  EXPECT_EQ(fetch("https://images.test/first.png").status, 200);
  EXPECT_EQ(m_lookups.load(), 2);

  // Rebinding: public for the first lookup, private for the next.
  m_lookups = 0;
  m_resolve = [&](const std::string&) {
    const auto address = m_lookups == 1 ? kAllowed : asio::ip::make_address("127.0.0.2");
    return velmo::Result<ip::Endpoints>(ip::Endpoints{{address, m_service.port()}});
  };
  EXPECT_EQ(fetch("https://images.test/first.png").status, 502);
  EXPECT_EQ(m_lookups.load(), 2);
  EXPECT_EQ(requests_for("/second.png"), 1u);  // only the first, stable run reached it
}

TEST_F(ImageClientTest, RedirectsAreFollowedFourTimesAndOnlyToAllowedUrls) {
  image("/image.png", {{"Content-Type", "image/png"}});
  for (int i = 1; i <= 5; ++i)
    redirect("/hop" + std::to_string(i), i == 5 ? "/image.png" : "/hop" + std::to_string(i + 1));
  EXPECT_EQ(fetch("https://images.test/hop2").status, 200);  // four redirects
  EXPECT_EQ(fetch("https://images.test/hop1").status, 502);  // the fifth is refused
  EXPECT_EQ(requests_for("/image.png"), 1u);

  redirect("/to-other-host", "https://other.test/image.png");
  EXPECT_EQ(fetch("https://images.test/to-other-host").status, 200);

  for (const std::string target :
       {"https://10.0.0.1/image.png", "http://127.0.0.1/image.png", "https://localhost/image.png",
        "https://x.localhost/image.png", "https://[::ffff:127.0.0.1]/image.png", "https://images.test:8443/image.png",
        "https://user@images.test/image.png", "ftp://images.test/image.png", "http://[::1"}) {
    redirect("/bad", target);
    EXPECT_EQ(fetch("https://images.test/bad").status, 502) << target;
  }
  EXPECT_EQ(requests_for("/image.png"), 2u);
}

// Each hop goes out as the parser serialized it, without its fragment: a backslash is a path
// separator, not the end of a user name before "other.test", and text is percent-encoded.
TEST_F(ImageClientTest, EveryHopGoesOutAsItsUrlIsSerialized) {
  redirect("/@other.test/a.png", "https://images.test\\@other.test/b c.png?x=caf\xC3\xA9#frag");
  image("/@other.test/b%20c.png", {{"Content-Type", "image/png"}});
  EXPECT_EQ(fetch("https://images.test\\@other.test/a.png#top").status, 200);
  const auto received = m_service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/@other.test/a.png");
  EXPECT_EQ(received[1].target, "/@other.test/b%20c.png?x=caf%C3%A9");
  for (const auto& request : received) EXPECT_EQ(request.header("host"), "images.test") << request.target;
}

// The time-out bounds the whole fetch: hops that are each quick enough still run out of time together.
TEST_F(ImageClientTest, TheTimeOutCoversEveryHopOfAFetch) {
  for (int i = 1; i <= 4; ++i) {
    m_service.route("/slow" + std::to_string(i), [i](const Received&) {
      Answer answer;
      answer.status = i == 4 ? 200 : 302;
      answer.headers = {{i == 4 ? "Content-Type" : "Location", i == 4 ? "image/png" : "/slow" + std::to_string(i + 1)}};
      answer.before_headers = std::chrono::milliseconds(400);
      return answer;
    });
  }
  auto quick = options();
  quick.total_timeout = std::chrono::milliseconds(1000);
  ip::ImageClient client(m_engine, m_blocking, quick);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(client, "https://images.test/slow1").status, 502);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(run(client, "https://images.test/slow3").status, 200);  // two hops fit
}

// The address check of the HTTP client stops a connection curl is about to open.
TEST_F(ImageClientTest, TheClientsAddressCheckRefusesTheConnectionItself) {
  velmo::net::ClientOptions options;
  options.ca_file = m_service.ca_file();
  options.connect_to = {m_service.connect_to("images.test")};
  std::vector<std::string> seen;
  options.address_check = [&](const asio::ip::address& address) {
    seen.push_back(address.to_string());
    return false;
  };
  velmo::net::Client refusing(m_engine, options);
  const auto refused = velmo::testing::run_fetch(
      refusing, velmo::net::Request{"GET", url_of("https://images.test/a.png"), {}, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().failure, velmo::net::Failure::CouldNotConnect);
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(m_service.connections(), 0u);

  options.address_check = [](const asio::ip::address& address) { return address == kAllowed; };
  velmo::net::Client allowing(m_engine, options);
  EXPECT_TRUE(velmo::testing::run_fetch(
                  allowing, velmo::net::Request{"GET", url_of("https://images.test/echo"), {}, std::nullopt})
                  .ok());
}

// The engine's connection cache is shared by every client: an idle connection another client
// opened to the same name, at an address the image rule refuses, must not carry an image request.
TEST_F(ImageClientTest, AnotherClientsConnectionToTheSameNameIsNeverReused) {
  image("/a.png", {{"Content-Type", "image/png"}});
  velmo::net::ClientOptions other;
  other.ca_file = m_service.ca_file();
  other.connect_to = {m_service.connect_to("images.test")};
  velmo::net::Client unchecked(m_engine, other);
  ASSERT_TRUE(velmo::testing::run_fetch(
                  unchecked, velmo::net::Request{"GET", url_of("https://images.test/a.png"), {}, std::nullopt})
                  .ok());
  ASSERT_EQ(m_service.connections(), 1u);

  // The image rule allows only 127.0.0.2, where nothing listens: a fresh connection fails, and
  // only the other client's idle connection to 127.0.0.1 could answer.
  const auto allowed = asio::ip::make_address("127.0.0.2");
  auto refusing = options();
  refusing.allow_address = [allowed](const asio::ip::address& address) { return address == allowed; };
  m_resolve = [&](const std::string&) {
    return velmo::Result<ip::Endpoints>(ip::Endpoints{{allowed, m_service.port()}});
  };
  ip::ImageClient client(m_engine, m_blocking, refusing);
  EXPECT_EQ(run(client, "https://images.test/a.png").status, 502);
  EXPECT_EQ(run(client, "https://images.test./a.png").status, 502);
  EXPECT_EQ(requests_for("/a.png"), 1u);
}

TEST_F(ImageClientTest, AtMostTheBoundOfFetchesIsInFlightAndTheRestWait) {
  m_service.route("/slow.png", [](const Received&) {
    Answer answer;
    answer.headers = {{"Content-Type", "image/png"}};
    answer.body = "PNG";
    answer.before_headers = std::chrono::milliseconds(150);
    return answer;
  });
  ip::ImageClient client(m_engine, m_blocking, options(6));
  asio::io_context io;
  std::vector<int> statuses;
  for (int i = 0; i < 20; ++i)
    asio::co_spawn(io, client.fetch(velmo::url::parse("https://images.test/slow.png").value()),
                   [&](std::exception_ptr, ip::ImageAnswer answer) { statuses.push_back(answer.status); });
  io.run();
  EXPECT_EQ(statuses, std::vector<int>(20, 200));
  // Each connection carries one request at a time: more than six would mean more in flight.
  EXPECT_LE(m_service.connections(), 6u);
  EXPECT_EQ(client.slots().held(), 0u);
}

TEST_F(ImageClientTest, ACancelledRequestLeavesTheQueueWithoutBeingSent) {
  m_service.route("/slow.png", [](const Received&) {
    Answer answer;
    answer.headers = {{"Content-Type", "image/png"}};
    answer.before_headers = std::chrono::milliseconds(400);
    return answer;
  });
  image("/queued.png", {{"Content-Type", "image/png"}});
  ip::ImageClient client(m_engine, m_blocking, options(1));
  asio::io_context io;
  std::vector<std::string> order;
  auto cancel = std::make_shared<velmo::CancelSignal>();
  asio::co_spawn(
      io, client.fetch(velmo::url::parse("https://images.test/slow.png").value()),
      [&](std::exception_ptr, ip::ImageAnswer answer) { order.push_back("slow " + std::to_string(answer.status)); });
  asio::co_spawn(
      io, client.fetch(velmo::url::parse("https://images.test/queued.png").value(), cancel),
      [&](std::exception_ptr, ip::ImageAnswer answer) { order.push_back("queued " + std::to_string(answer.status)); });
  asio::steady_timer timer(io, std::chrono::milliseconds(50));
  timer.async_wait([&](auto) {
    EXPECT_EQ(client.slots().waiting(), 1u);
    cancel->cancel();
  });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"queued 502", "slow 200"}));
  EXPECT_EQ(client.slots().waiting(), 0u);
  EXPECT_EQ(client.slots().held(), 0u);
  EXPECT_EQ(requests_for("/queued.png"), 0u);
}

TEST_F(ImageClientTest, TheSchemeHandlerAnswersARefusedRequestAtOnceAndAnImageFromTheRuntime) {
  image("/a.png", {{"Content-Type", "image/gif"}}, "GIF89a");
  velmo::runtime::Runtime runtime(1, 1);
  ip::ImageProxy images(runtime, [&] { return std::make_unique<ip::ImageClient>(m_engine, m_blocking, options()); });

  std::optional<int> refused;
  ip::serve_image_request(images, "main", "GET", "mailimg://localhost/https%3A%2F%2Flocalhost%2Fa.png",
                          [&](ip::ImageAnswer answer) { refused = answer.status; });
  EXPECT_EQ(refused, 400);  // answered before serve_image_request returned

  std::promise<ip::ImageAnswer> served;
  ip::serve_image_request(images, "main", "GET", "mailimg://localhost/https%3A%2F%2Fimages.test%2Fa.png",
                          [&](ip::ImageAnswer answer) { served.set_value(std::move(answer)); });
  auto answer = served.get_future().get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "GIF89a");
  runtime.stop();
}

}  // namespace
