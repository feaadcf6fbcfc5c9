// Serving a mail document of the largest size to a frame, up to the framework's response: one
// copy out of the store, then only moves. A bare copy of the same bytes is the floor.

#include <benchmark/benchmark.h>

#include <string>

#include "mail_frame/mail_frames.hpp"
#include "shell/mail_frame_scheme.hpp"

namespace {

namespace mf = velmo::mail_frame;

void serve_largest_document(benchmark::State& state) {
  mf::MailFrames frames;
  for (int i = 0; i < 15; ++i) (void)mf::open_mail_frame(frames, "<p>small</p>");
  if (!mf::open_mail_frame(frames, std::string(mf::kMaxDocumentBytes, 'x')).ok()) {
    state.SkipWithError("the document was refused");
    return;
  }
  for (auto _ : state) {
    auto response =
        velmo::shell::scheme_response_of(mf::serve_mail_frame(frames, "main", "GET", "mailframe://localhost/16"));
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * mf::kMaxDocumentBytes);
}
BENCHMARK(serve_largest_document)->Unit(benchmark::kMillisecond);

void copy_the_same_bytes(benchmark::State& state) {
  const std::string document(mf::kMaxDocumentBytes, 'x');
  for (auto _ : state) {
    std::string copy = document;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * mf::kMaxDocumentBytes);
}
BENCHMARK(copy_the_same_bytes)->Unit(benchmark::kMillisecond);

}  // namespace
