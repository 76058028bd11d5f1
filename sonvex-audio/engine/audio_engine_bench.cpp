// Cost of one data callback for a 10 ms buffer (480 stereo frames at 48 kHz).
#include <benchmark/benchmark.h>

#include "sonvex-audio/engine/audio_engine.hpp"

namespace sonvex_audio::engine {
namespace {

constexpr std::size_t kBufferSamples = 960;
// Fixes both the prefill and the iteration count: each callback takes 960 samples, so 2000 of them
// use up exactly the 1,920,000 queued. More iterations than this would time underruns in the
// prefilled case.
constexpr int kIterations = 2000;

struct Setup {
  explicit Setup(bool prefill) {
    // One buffer more than the prefill needs, 1,920,960 samples in all, so the whole voice fits in
    // a single push.
    auto [p, c] = make_ring(kBufferSamples * (kIterations + 1));
    producer = std::move(p);
    callbacks =
        std::make_unique<OutputCallbacks>(std::move(c), std::make_shared<std::atomic<bool>>(false),
                                          std::make_shared<std::atomic<std::uint64_t>>(0),
                                          std::make_shared<std::atomic<bool>>(false), "output");
    if (prefill) {
      std::vector<float> voice(kBufferSamples * kIterations);
      // A ramp from 0 to 0.976 that repeats every 977 samples, which stays below full scale.
      for (std::size_t i = 0; i < voice.size(); ++i)
        voice[i] = 0.001f * static_cast<float>(i % 977);
      (void)producer.push(voice);
    }
  }
  RingProducer producer;
  std::unique_ptr<OutputCallbacks> callbacks;
};

template <class Sample>
void BM_data_callback(benchmark::State& state) {
  // Built before the timed loop, so filling the ring is not measured.
  Setup setup(state.range(0) != 0);
  std::vector<Sample> out(kBufferSamples);
  for (auto _ : state) {
    setup.callbacks->fill(std::span<Sample>(out));
    // With the clobber below, keeps the compiler from discarding samples nobody reads.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Argument: 1 = the ring holds the voice, 0 = underrun (fade, then silence).
BENCHMARK(BM_data_callback<float>)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_data_callback<std::int16_t>)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_audio::engine
