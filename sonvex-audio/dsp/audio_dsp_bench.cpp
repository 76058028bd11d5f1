// The whole chain, per 480-sample mono frame (10 ms at 48 kHz): its overhead with
// every stage off, the full classic chain, and the spread of block times over
// 10 s of speech-like input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "sonvex-audio/dsp/audio_dsp.hpp"
#include "sonvex-audio/dsp/bench_iterations_testing.hpp"
#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

constexpr std::size_t kFrame = 480;
// SONVEX_BENCH_ITERATIONS overrides the count, e.g. for a quicker callgrind run.
const int kIterations = testing::bench_iterations(10'000);
// Calls before the timed loop; callgrind counts them too, so per-frame counts
// divide by kWarmUp + kIterations.
constexpr int kWarmUp = 200;
constexpr double kSteadyQueueMs = 100.0;

std::shared_ptr<SharedDspSettings> all_off() {
  // The default chain lists every built-in stage; every switch is off.
  return std::make_shared<SharedDspSettings>();
}

std::shared_ptr<SharedDspSettings> classic() {
  auto shared = std::make_shared<SharedDspSettings>();
  AudioDspSettings& s = shared->value;
  s.processing_chain = {"NoiseReduction", "Dereverb", "Equalizer", "Amplifier", "AGC", "VAD"};
  s.ns_enabled = true;
  s.ns_type = "Speexdsp";
  s.dereverb_enabled = true;
  s.agc_enabled = true;
  s.vad_enabled = true;
  s.gain_db = 3.0f;
  s.equalizer.enabled = true;
  s.equalizer.gains = {3, -2, 1, 4, -6, 6, 2, -1, 5, -3};
  return shared;
}

class Speech {
 public:
  Speech() : samples_(testing::speech_like(48'000 * 10)) {}
  std::span<const float> next() {
    if (at_ + kFrame > samples_.size()) at_ = 0;
    std::span<const float> frame(samples_.data() + at_, kFrame);
    at_ += kFrame;
    return frame;
  }
  [[nodiscard]] std::size_t frames() const { return samples_.size() / kFrame; }

 private:
  std::vector<float> samples_;
  std::size_t at_ = 0;
};

void run_chain(benchmark::State& state, std::shared_ptr<SharedDspSettings> settings) {
  AudioDsp dsp(std::move(settings));
  Speech speech;
  for (int i = 0; i < kWarmUp; ++i)
    benchmark::DoNotOptimize(dsp.process(speech.next(), 1, kSteadyQueueMs));
  for (auto _ : state) {
    auto out = dsp.process(speech.next(), 1, kSteadyQueueMs);
    benchmark::DoNotOptimize(out.samples.data());
  }
}

void BM_ChainAllOff(benchmark::State& state) { run_chain(state, all_off()); }
void BM_ChainClassic(benchmark::State& state) { run_chain(state, classic()); }

// Times every block of 10 s of speech on its own and reports the median and
// the 99th percentile in microseconds.
void BM_ChainClassicSpeech10s(benchmark::State& state) {
  AudioDsp dsp(classic());
  Speech speech;
  std::vector<double> block_us;
  block_us.reserve(speech.frames() * 8);
  for (int i = 0; i < kWarmUp; ++i)
    benchmark::DoNotOptimize(dsp.process(speech.next(), 1, kSteadyQueueMs));
  for (auto _ : state) {
    for (std::size_t i = 0; i < speech.frames(); ++i) {
      auto frame = speech.next();
      auto start = std::chrono::steady_clock::now();
      auto out = dsp.process(frame, 1, kSteadyQueueMs);
      auto end = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(out.samples.data());
      block_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  std::sort(block_us.begin(), block_us.end());
  auto at = [&](double q) { return block_us[static_cast<std::size_t>(q * (block_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = block_us.back();
  state.counters["blocks"] = static_cast<double>(block_us.size());
}

// The blocks around a switch of the noise-reduction engine while speech streams: the
// longest of the ten blocks from the switch on, in microseconds (a block that takes
// longer than the device's period is heard as a cut). Arg 0: the chain as it starts,
// nothing built ahead; 1: after prepare_engines(), as the audio thread does it.
void BM_EngineSwitchLongestBlock(benchmark::State& state) {
  const bool prepared = state.range(0) != 0;
  double longest_us = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = std::make_shared<SharedDspSettings>();
    shared->value.processing_chain = {"NoiseReduction"};
    AudioDsp dsp(shared);
    if (prepared) dsp.prepare_engines();
    Speech speech;
    for (int i = 0; i < 50; ++i)
      benchmark::DoNotOptimize(dsp.process(speech.next(), 1, kSteadyQueueMs));
    {
      std::unique_lock lock(shared->mutex);
      shared->value.ns_enabled = true;
      shared->value.ns_type = "Silvane";
    }
    state.ResumeTiming();
    for (int i = 0; i < 10; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(dsp.process(speech.next(), 1, kSteadyQueueMs));
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      longest_us = std::max(longest_us, took.count());
    }
  }
  state.counters["longest_block_us"] = longest_us;
}

BENCHMARK(BM_ChainAllOff)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainClassic)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainClassicSpeech10s)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineSwitchLongestBlock)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonvex_audio::dsp
