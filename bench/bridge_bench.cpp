// The native side of one page call: opening the sealed envelope, the permission check and the
// dispatch, for a tiny call and for one carrying a 1 MiB argument, posted as text or as bytes.
#include <benchmark/benchmark.h>

#include "base/encoding.hpp"
#include "shell/bridge.hpp"
#include "support/command_env.hpp"

namespace {

class DropReply final : public velmo::shell::Responder {
 public:
  void resolve(std::string text) override { benchmark::DoNotOptimize(text); }
  void reject(velmo::Json error) override { benchmark::DoNotOptimize(error); }
};

using velmo::framework::ChannelCarrier;

void run_calls(benchmark::State& state, const velmo::Json& call, ChannelCarrier carrier = ChannelCarrier::Text) {
  unsigned char key[32];
  velmo::random_bytes(key);
  velmo::testing::TestCommandEnv test_env;
  velmo::shell::Bridge bridge(key, "velmo://localhost", [] { return std::uint32_t{1}; });
  const std::string plain = call.dump();
  auto reply = std::make_shared<DropReply>();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The calls of one frame page, in order, as the frame numbers them.
    const std::string nonce = velmo::shell::encode_channel_nonce({1, counter++});
    const std::string sealed = velmo::shell::seal_for_test(key, nonce, plain);
    const bool bytes = carrier == ChannelCarrier::Bytes;
    std::string body = bytes ? sealed : velmo::base64_encode(nonce) + "." + velmo::base64_encode(sealed);
    const std::string origin(bytes ? velmo::framework::kIsolationRequestOrigin : "");
    std::string nonce_text = bytes ? velmo::base64_encode(nonce) : "";
    state.ResumeTiming();
    bridge.handle(test_env.env,
                  {"main", "velmo://localhost/index.html", std::move(body), carrier, origin, std::move(nonce_text)},
                  reply);
  }
}

void BM_TinyCall(benchmark::State& state) {
  run_calls(state, {{"cmd", "get_close_to_tray"}, {"payload", velmo::Json::object()}});
}
BENCHMARK(BM_TinyCall);

void BM_OneMiBArgument(benchmark::State& state) {
  run_calls(state, {{"cmd", "log_csp_violation"}, {"payload", {{"report", std::string(1 << 20, 'x')}}}});
}
BENCHMARK(BM_OneMiBArgument)->Unit(benchmark::kMillisecond);

// The same call as the raw bytes of the frame's POST, opened in place: no base64 to undo.
void BM_OneMiBArgumentAsBytes(benchmark::State& state) {
  run_calls(state, {{"cmd", "log_csp_violation"}, {"payload", {{"report", std::string(1 << 20, 'x')}}}},
            ChannelCarrier::Bytes);
}
BENCHMARK(BM_OneMiBArgumentAsBytes)->Unit(benchmark::kMillisecond);

}  // namespace
