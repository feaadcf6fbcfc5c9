// The engine against plain libcurl on the same loopback fake: one 1 KiB answer at a time, 64 in
// parallel, and one 8 MiB answer. Compare each Engine/... line with its Direct/... twin. The
// parallel pair opens its 64 connections before the timing starts, both sides alike: the
// handshakes would otherwise outweigh the requests.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "net/client.hpp"
#include "net/engine.hpp"
#include "support/fake_service.hpp"
#include "support/fetch_runner.hpp"  // url_of

namespace {

namespace asio = boost::asio;
using velmo::net::Client;
using velmo::net::ClientOptions;
using velmo::net::Engine;
using velmo::net::Request;
using velmo::testing::FakeService;

FakeService& service() {
  static FakeService instance;
  return instance;
}

ClientOptions options() {
  ClientOptions o;
  o.user_agent = "bench";
  o.ca_file = service().ca_file();
  o.connect_to = {service().connect_to("service.test")};
  o.proxy = velmo::net::ProxyPolicy::None;
  return o;
}

std::string url_for(std::int64_t bytes) {
  return "https://service.test/bytes/" + std::to_string(bytes);
}

// The engine on the io_context of the benchmark's thread, which runs the callers too: the
// program's runtime runs both, so a request needs no other thread.
struct EngineSide {
  // Runs `count` fetches of `request` at once; false when one failed.
  bool run(const Request& request, int count) {
    io.restart();
    int failures = 0;
    for (int i = 0; i < count; ++i)
      asio::co_spawn(io, client.fetch(request), [&](std::exception_ptr error, velmo::net::FetchResult r) {
        if (error || !r.ok()) ++failures;
      });
    io.run();
    return failures == 0;
  }
  asio::io_context io;
  Engine engine{io};  // after `io`: it goes first
  Client client{engine, options()};
};

void engine_sequential(benchmark::State& state) {
  EngineSide side;
  const Request request{"GET", velmo::testing::url_of(url_for(state.range(0))), {}, std::nullopt};
  for (auto _ : state)
    if (!side.run(request, 1)) state.SkipWithError("fetch failed");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void engine_parallel(benchmark::State& state) {
  EngineSide side;
  const Request request{"GET", velmo::testing::url_of(url_for(1024)), {}, std::nullopt};
  side.run(request, 64);
  for (auto _ : state)
    if (!side.run(request, 64)) state.SkipWithError("fetch failed");
  state.SetItemsProcessed(state.iterations() * 64);
}

std::size_t sink(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct DirectEasy {
  DirectEasy(const std::string& url) : handle(curl_easy_init()) {
    connect_to = curl_slist_append(nullptr, service().connect_to("service.test").c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, service().ca_file().c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  }
  ~DirectEasy() {
    curl_easy_cleanup(handle);
    curl_slist_free_all(connect_to);
  }
  CURL* handle;
  curl_slist* connect_to;
  std::string body;
};

void direct_sequential(benchmark::State& state) {
  DirectEasy easy(url_for(state.range(0)));
  for (auto _ : state) {
    easy.body.clear();
    if (curl_easy_perform(easy.handle) != CURLE_OK) state.SkipWithError("perform failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Runs every handle to its end on `multi` at once.
void perform_all(CURLM* multi, const std::vector<std::unique_ptr<DirectEasy>>& handles) {
  for (const auto& easy : handles) {
    easy->body.clear();
    curl_multi_add_handle(multi, easy->handle);
  }
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (const auto& easy : handles) curl_multi_remove_handle(multi, easy->handle);
}

void direct_parallel(benchmark::State& state) {
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<DirectEasy>> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(std::make_unique<DirectEasy>(url_for(1024)));
  perform_all(multi, handles);
  for (auto _ : state) perform_all(multi, handles);
  handles.clear();
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(state.iterations() * 64);
}

}  // namespace

BENCHMARK(engine_sequential)->Name("Engine/OneAtATime")->Arg(1024)->UseRealTime();
BENCHMARK(direct_sequential)->Name("Direct/OneAtATime")->Arg(1024)->UseRealTime();
BENCHMARK(engine_parallel)->Name("Engine/Parallel64x1KiB")->UseRealTime();
BENCHMARK(direct_parallel)->Name("Direct/Parallel64x1KiB")->UseRealTime();
BENCHMARK(engine_sequential)->Name("Engine/Large")->Arg(8 << 20)->UseRealTime();
BENCHMARK(direct_sequential)->Name("Direct/Large")->Arg(8 << 20)->UseRealTime();
