// The answer body as the proxy hands it on: standard base64 of the bytes received, for every
// length of the last group and for bytes of every value.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

#include "api_proxy/api_proxy.hpp"
#include "base/encoding.hpp"
#include "net/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

namespace {

using velmo::api_proxy::ApiResponse;
using velmo::api_proxy::ProxyOutcome;
using velmo::testing::Answer;

// Bytes of every value in an order with no short period, so that each position of a group sees
// each value.
std::string bytes_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 167 + i / 256) & 0xff);
  return bytes;
}

TEST(AnswerBody, IsTheStandardBase64OfTheBytesReceived) {
  velmo::testing::FakeService service;
  velmo::runtime::Runtime runtime(1, 1);
  velmo::net::Engine engine(runtime.io());
  auto options = velmo::api_proxy::api_client_options("0.1.0");
  options.ca_file = service.ca_file();
  options.connect_to = {service.connect_to("service.test")};
  options.proxy = velmo::net::ProxyPolicy::None;
  velmo::api_proxy::ApiProxy proxy(std::make_shared<velmo::net::Client>(engine, options), "https://service.test");

  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 40; ++size) sizes.push_back(size);
  for (const std::size_t size : {255, 256, 257, 4096, 65'537, 1'000'000}) sizes.push_back(size);
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    Answer answer;
    answer.status = 200;
    answer.body = bytes_of(size);
    service.script("/api/bytes", answer);
    boost::asio::io_context io;
    std::optional<ProxyOutcome> outcome;
    velmo::api_proxy::ApiRequest request{"", "GET", "https://service.test/api/bytes", {}, {}};
    boost::asio::co_spawn(io, velmo::api_proxy::proxy_fetch(proxy, std::move(request)),
                          [&](std::exception_ptr error, ProxyOutcome result) {
                            if (!error) outcome.emplace(std::move(result));
                          });
    io.run();
    ASSERT_TRUE(outcome && std::holds_alternative<ApiResponse>(*outcome));
    EXPECT_EQ(std::get<ApiResponse>(*outcome).body, velmo::base64_encode(bytes_of(size)));
  }
}

}  // namespace
