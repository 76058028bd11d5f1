// The echo canceller per 10 ms hop: the model run, two forward and one inverse
// 960-point transforms, overlap-add. Fixed iteration counts keep callgrind counts
// repeatable (testdata/callgrind_counts.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sonvex-audio/dsp/bench_iterations_testing.hpp"
#include "sonvex-audio/dsp/echo_canceller.hpp"
#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

const int kIterations = testing::bench_iterations(2'000);
constexpr int kWarmUp = 200;  // counted by callgrind too
constexpr std::size_t kHop = 480;

// Speech as the far end, and as the microphone its echo at half level 50 ms
// later plus a quieter near end.
void BM_EchoCanceller(benchmark::State& state) {
  // Only the hops a run reads (the same input; a short run would mostly count its making).
  const auto length = std::min<std::size_t>(48'000 * 10, (kWarmUp + kIterations) * kHop);
  const auto far = testing::speech_like(length, 1);
  const auto near = testing::speech_like(length, 2);
  std::vector<float> mic(far.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = 0.3f * near[i] + (i >= 2'400 ? 0.5f * far[i - 2'400] : 0.0f);
  }
  EchoCanceller echo(kHop);
  FarEndQueue queue;
  std::vector<float> hop(kHop);
  std::size_t at = 0;
  auto step = [&] {
    if (at + kHop > mic.size()) at = 0;
    queue.push(std::span(far).subspan(at, kHop));
    std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(at), kHop, hop.begin());
    at += kHop;
    auto failed = echo.process(hop, 1, queue);
    benchmark::DoNotOptimize(failed);
    benchmark::DoNotOptimize(hop.data());
  };
  for (int i = 0; i < kWarmUp; ++i) step();
  for (auto _ : state) step();
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EchoCanceller)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_audio::dsp
