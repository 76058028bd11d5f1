// Cost of converting one 480-frame block (10 ms) of stereo from 48 kHz to 44.1 kHz.
#include <benchmark/benchmark.h>

#include "sonvex-audio/engine/resampler.hpp"
#include "sonvex-audio/engine/signal_testing.hpp"

namespace sonvex_audio::engine {
namespace {

void BM_resample_48k_to_44k1_stereo(benchmark::State& state) {
  auto resampler = Resampler::create(48000, 44100, 2);
  const auto block = testing::sine(440, 0.5, 48000, 480, 2);
  std::vector<float> out;
  resampler->process(block, 2, out);  // warm the output vector
  for (auto _ : state) {
    resampler->process(block, 2, out);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_resample_48k_to_44k1_stereo)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_audio::engine
