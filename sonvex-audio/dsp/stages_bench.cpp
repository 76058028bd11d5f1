// One 480-sample mono frame (10 ms at 48 kHz) through each stage. Fixed
// iteration counts keep callgrind counts repeatable (testdata/callgrind_counts.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "sonvex-audio/dsp/agc.hpp"
#include "sonvex-audio/dsp/amplifier.hpp"
#include "sonvex-audio/dsp/band_suppressor.hpp"
#include "sonvex-audio/dsp/bench_iterations_testing.hpp"
#include "sonvex-audio/dsp/dereverb.hpp"
#include "sonvex-audio/dsp/equalizer.hpp"
#include "sonvex-audio/dsp/level_bars.hpp"
#include "sonvex-audio/dsp/noise_subtractor.hpp"
#include "sonvex-audio/dsp/silvane.hpp"
#include "sonvex-audio/dsp/soft_clip.hpp"
#include "sonvex-audio/dsp/speech_testing.hpp"
#include "sonvex-audio/dsp/vad.hpp"
#include "sonvex-infer/models/embedded_models.hpp"
#include "sonvex-infer/ops/cpu_features.hpp"

namespace sonvex_audio::dsp {
namespace {

constexpr std::size_t kFrame = 480;
// SONVEX_BENCH_ITERATIONS overrides the count, e.g. for a quicker callgrind run.
const int kIterations = testing::bench_iterations(10'000);
// Calls before the timed loop; callgrind counts them too, so per-frame counts
// divide by kWarmUp + kIterations.
constexpr int kWarmUp = 200;

// Hands out consecutive frames of 10 s of speech-like input, copied into a work
// frame so that every iteration processes fresh samples.
class Frames {
 public:
  // Only the frames a run reads: the input is the same, and making it is most of
  // what a short callgrind run would otherwise count.
  Frames()
      : speech_(testing::speech_like(
            std::min<std::size_t>(48'000 * 10, (kWarmUp + kIterations) * kFrame))),
        frame_(kFrame) {}
  std::span<float> next() {
    if (at_ + kFrame > speech_.size()) at_ = 0;
    std::copy_n(speech_.begin() + static_cast<std::ptrdiff_t>(at_), kFrame, frame_.begin());
    at_ += kFrame;
    return frame_;
  }

 private:
  std::vector<float> speech_;
  std::vector<float> frame_;
  std::size_t at_ = 0;
};

template <class Fn>
void run(benchmark::State& state, Fn&& process) {
  Frames frames;
  for (int i = 0; i < kWarmUp; ++i) process(frames.next());
  for (auto _ : state) {
    auto frame = frames.next();
    process(frame);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
}

void BM_Agc(benchmark::State& state) {
  Agc agc;
  const auto params = AgcParams::from(50.0f, 50.0f, 16000.0f);
  run(state, [&](std::span<float> f) { agc.process(f, params); });
}

void BM_Vad(benchmark::State& state) {
  VadGate vad;
  run(state, [&](std::span<float> f) { vad.process(f, -40.0f); });
}

void BM_Dereverb(benchmark::State& state) {
  Dereverb dereverb;
  run(state, [&](std::span<float> f) { dereverb.process(f, 1, 0.5f); });
}

void BM_Equalizer(benchmark::State& state) {
  Equalizer eq;
  const std::array<float, kEqualizerBands> gains = {3, -2, 1, 4, -6, 6, 2, -1, 5, -3};
  eq.configure(-1.0f, gains);
  run(state, [&](std::span<float> f) { eq.process(f, 1); });
}

void BM_Amplifier(benchmark::State& state) {
  const float factor = amplifier_factor(3.0f);
  run(state, [&](std::span<float> f) { amplify(f, factor); });
}

void BM_SpectralSubtraction(benchmark::State& state) {
  SpectralSubtractor subtractor;
  run(state, [&](std::span<float> f) { subtractor.process(f, 50.0f); });
}

// Argument 0: the baseline kernels (forced); 1: the 256-bit ones where the
// processor has them. One hop: the model run and both 960-point transforms.
void BM_Silvane(benchmark::State& state) {
  std::optional<sonvex_infer::ops::ForceBaseline> force;
  if (state.range(0) == 0) force.emplace();
  auto model = SilvaneModel::init(sonvex_infer::models::embedded_model("silvane6"));
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  run(state, [&](std::span<float> f) { model->process(f, 100.0f); });
}

void BM_BandSuppressor(benchmark::State& state) {
  std::optional<sonvex_infer::ops::ForceBaseline> force;
  if (state.range(0) == 0) force.emplace();
  BandSuppressor suppressor(sonvex_infer::models::embedded_model("band_suppressor"));
  std::array<float, BandSuppressor::kFrameSamples> in{}, out{};
  run(state, [&](std::span<float> f) {
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = f[i] * 32767.0f;
    suppressor.process_frame(in, out);
  });
}

void BM_SoftClip(benchmark::State& state) {
  run(state, [&](std::span<float> f) { soft_clip(f); });
}

void BM_LevelBars(benchmark::State& state) {
  MeterRow row{};
  run(state, [&](std::span<float> f) { update_bars(row, f); });
}

BENCHMARK(BM_Agc)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vad)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dereverb)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Equalizer)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Amplifier)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectralSubtraction)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Silvane)->Arg(0)->Arg(1)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BandSuppressor)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftClip)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelBars)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_audio::dsp
