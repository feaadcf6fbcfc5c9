// `proxy_fetch` (checks, the engine, base64 of the answer, the refresh-token scan) against
// plain libcurl on the calling thread, both against the same loopback fake: one 1 KiB answer at a
// time, 64 in parallel, one 8 MiB answer. Compare each Proxy/... line with its Direct/... twin.
//
// Fair to both sides: each request gets a fresh easy handle with the same options, and both keep
// their connections in one multi handle's cache, so neither pays a handshake per request.
// DirectBase64/...: the direct side plus the base64 of each answer with the proxy's own encoder,
// which the interface's answer requires; what the proxy costs beyond that line is its own.
//
// Swap/...: the refresh-token swap's look at a 64 MiB JSON object answer, with and without a
// top-level token member, against Scan/..., a bare pass over the same text (memchr for a byte
// that is not there); Swap/64MiBDeepWithToken: a token beside one value nested 32 Mi levels deep,
// which is checked and copied, not built.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_proxy/api_proxy.hpp"
#include "api_proxy/token_swap.hpp"
#include "base/encoding.hpp"
#include "net/engine.hpp"
#include "support/fake_service.hpp"

namespace {

namespace asio = boost::asio;
using velmo::api_proxy::ApiProxy;
using velmo::api_proxy::ApiRequest;
using velmo::api_proxy::ProxyOutcome;
using velmo::testing::Answer;
using velmo::testing::FakeService;

constexpr std::int64_t kSmall = 1024;
constexpr std::int64_t kLarge = 8 << 20;

std::string path_for(std::int64_t bytes) {
  return "/api/bytes/" + std::to_string(bytes);
}

FakeService& service() {
  static FakeService* instance = [] {
    auto* made = new FakeService();
    for (const std::int64_t bytes : {kSmall, kLarge}) {
      auto answer = std::make_shared<Answer>(Answer::json(200, std::string(static_cast<std::size_t>(bytes), 'x')));
      made->route(path_for(bytes), [answer](const velmo::testing::Received&) { return *answer; });
    }
    return made;
  }();
  return *instance;
}

struct ProxySide {
  ProxySide() {
    auto options = velmo::api_proxy::api_client_options("0.1.0");
    options.ca_file = service().ca_file();
    options.connect_to = {service().connect_to("service.test")};
    options.proxy = velmo::net::ProxyPolicy::None;
    proxy = std::make_unique<ApiProxy>(std::make_shared<velmo::net::Client>(engine, options), "https://service.test");
  }
  ApiRequest request(std::int64_t bytes) const {
    return ApiRequest{"", "GET", "https://service.test" + path_for(bytes), {{"accept", "application/json"}}, {}};
  }
  // Runs `count` calls at once on the io_context of this thread; false when one failed. The
  // context outlives the calls, as the program's runtime does: none is built per request.
  bool run(std::int64_t bytes, int count) {
    io.restart();
    int failures = 0;
    for (int i = 0; i < count; ++i)
      asio::co_spawn(io, velmo::api_proxy::proxy_fetch(*proxy, request(bytes)),
                     [&](std::exception_ptr error, ProxyOutcome outcome) {
                       if (error || !std::holds_alternative<velmo::api_proxy::ApiResponse>(outcome)) ++failures;
                     });
    io.run();
    return failures == 0;
  }
  asio::io_context io;
  velmo::net::Engine engine{io};  // after `io`: it goes first, as it must go before its callers' executors
  std::unique_ptr<ApiProxy> proxy;
};

std::size_t keep(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct One {
  CURL* easy;
  std::string head, body;
};

// Keeps the header lines and, as the engine does, gives the body one buffer of the announced size:
// a body grown by doubling would cost the direct side page faults the engine does not pay.
std::size_t keep_head(char* data, std::size_t size, std::size_t n, void* user) {
  auto* one = static_cast<One*>(user);
  one->head.append(data, size * n);
  curl_off_t announced = -1;
  if (size * n == 2 && curl_easy_getinfo(one->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced > 0)
    one->body.reserve(static_cast<std::size_t>(announced));
  return size * n;
}

struct DirectSide {
  DirectSide() : multi(curl_multi_init()) {
    connect_to = curl_slist_append(nullptr, service().connect_to("service.test").c_str());
    headers = curl_slist_append(nullptr, "accept: application/json");
  }
  ~DirectSide() {
    curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(headers);
  }
  bool run(std::int64_t bytes, int count, bool encode = false) {
    const std::string url = "https://service.test" + path_for(bytes);
    std::vector<One> all(static_cast<std::size_t>(count));
    for (auto& one : all) {
      one.easy = curl_easy_init();
      curl_easy_setopt(one.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(one.easy, CURLOPT_CAINFO, service().ca_file().c_str());
      curl_easy_setopt(one.easy, CURLOPT_CONNECT_TO, connect_to);
      curl_easy_setopt(one.easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(one.easy, CURLOPT_PROXY, "");
      curl_easy_setopt(one.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(one.easy, CURLOPT_HEADERFUNCTION, keep_head);
      curl_easy_setopt(one.easy, CURLOPT_HEADERDATA, &one);
      curl_easy_setopt(one.easy, CURLOPT_WRITEFUNCTION, keep);
      curl_easy_setopt(one.easy, CURLOPT_WRITEDATA, &one.body);
      curl_multi_add_handle(multi, one.easy);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    bool ok = true;
    for (auto& one : all) {
      ok = ok && one.body.size() == static_cast<std::size_t>(bytes);
      if (encode) {
        const std::string text = velmo::base64_encode_fast(one.body);
        ok = ok && text.size() == (one.body.size() + 2) / 3 * 4;
      }
      curl_multi_remove_handle(multi, one.easy);
      curl_easy_cleanup(one.easy);
    }
    return ok;
  }
  CURLM* multi;
  curl_slist* connect_to;
  curl_slist* headers;
};

struct DirectBase64Side : DirectSide {
  bool run(std::int64_t bytes, int count) { return DirectSide::run(bytes, count, true); }
};

template <class Side>
void fetches(benchmark::State& state) {
  Side side;
  const std::int64_t bytes = state.range(0);
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state)
    if (!side.run(bytes, count)) state.SkipWithError("fetch failed");
  state.SetBytesProcessed(state.iterations() * bytes * count);
}

// A 64 MiB object of many small members, with or without a top-level token at its end.
std::string big_object(bool with_token) {
  std::string text = "{";
  for (int i = 0; text.size() < (std::size_t{64} << 20) - 200; ++i)
    text += "\"member" + std::to_string(i) + "\":{\"id\":" + std::to_string(i) + ",\"name\":\"some text here\"},";
  text += with_token ? "\"refreshToken\":\"rt-secret\"}" : "\"last\":true}";
  return text;
}

// A 64 MiB object whose one value nests arrays as deep as the size allows, beside a token.
std::string deep_object() {
  const std::size_t levels = ((std::size_t{64} << 20) - 64) / 2;
  return R"({"refreshToken":"rt-secret","deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

void swap_scan(benchmark::State& state) {
  const std::string text = state.range(0) == 2 ? deep_object() : big_object(state.range(0) != 0);
  velmo::api_proxy::RefreshHandles handles;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = text;
    velmo::api_proxy::ApiResponse response;
    state.ResumeTiming();
    velmo::api_proxy::swap_refresh_tokens(handles, response, body);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void one_pass(benchmark::State& state) {
  const std::string text = big_object(false);
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '\x01', text.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(fetches<ProxySide>)->Name("Proxy/OneAtATime1KiB")->Args({kSmall, 1})->UseRealTime();
BENCHMARK(fetches<DirectSide>)->Name("Direct/OneAtATime1KiB")->Args({kSmall, 1})->UseRealTime();
BENCHMARK(fetches<DirectBase64Side>)->Name("DirectBase64/OneAtATime1KiB")->Args({kSmall, 1})->UseRealTime();
BENCHMARK(fetches<ProxySide>)->Name("Proxy/Parallel64x1KiB")->Args({kSmall, 64})->UseRealTime();
BENCHMARK(fetches<DirectSide>)->Name("Direct/Parallel64x1KiB")->Args({kSmall, 64})->UseRealTime();
BENCHMARK(fetches<ProxySide>)->Name("Proxy/Large8MiB")->Args({kLarge, 1})->UseRealTime();
BENCHMARK(fetches<DirectSide>)->Name("Direct/Large8MiB")->Args({kLarge, 1})->UseRealTime();
BENCHMARK(fetches<DirectBase64Side>)->Name("DirectBase64/Large8MiB")->Args({kLarge, 1})->UseRealTime();
BENCHMARK(swap_scan)->Name("Swap/64MiBWithoutToken")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(one_pass)->Name("Scan/64MiBOnePass")->Unit(benchmark::kMillisecond)->UseRealTime();
// A tree parse and a rewrite of 64 MiB: seconds, so a few iterations.
BENCHMARK(swap_scan)->Name("Swap/64MiBWithToken")->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(swap_scan)->Name("Swap/64MiBDeepWithToken")->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
