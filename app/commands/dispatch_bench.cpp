// What the dispatch costs around a body: finding the command and taking its
// arguments, and building the spectrum event's payload.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/commands/args.hpp"
#include "app/commands/records.hpp"
#include "sonvex-audio/dsp/settings_json.hpp"

namespace {

using namespace sonvex::app;

// Times the lookup plus take_args on an empty object. The payload is built before the loop and
// stays out of the measurement; DoNotOptimize keeps the unused result from being optimised away.
void BM_TakeNoArguments(benchmark::State& state) {
  const Payload payload = std::string("{}");
  for (auto _ : state) {
    const auto* command = find_command("get_streaming_status");
    auto args = take_args(*command, payload);
    benchmark::DoNotOptimize(args);
  }
}
// A fixed iteration count replaces the library's own choice, and three repetitions show the spread
// between runs.
BENCHMARK(BM_TakeNoArguments)->Iterations(10000)->Repetitions(3);

// The default settings are serialised once, outside the loop, so only the lookup and the reading
// of a full settings object are timed.
void BM_TakeAudioSettings(benchmark::State& state) {
  const Payload payload =
      "{\"settings\":" + dsp_settings_text(sonvex_audio::dsp::AudioDspSettings::defaults()) + "}";
  for (auto _ : state) {
    const auto* command = find_command("update_audio_settings");
    auto args = take_args(*command, payload);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_TakeAudioSettings)->Iterations(10000)->Repetitions(3);

// Both inputs are rising ramps of 64 values, ending at 0.013 * 63 = 0.819 and 0.007 * 63 = 0.441,
// so most numbers need several digits written.
void BM_SpectrumPayload(benchmark::State& state) {
  std::vector<float> raw(64), processed(64);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    raw[i] = 0.013f * static_cast<float>(i);
    processed[i] = 0.007f * static_cast<float>(i);
  }
  for (auto _ : state) {
    auto text = spectrum_text(raw, processed);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SpectrumPayload)->Iterations(10000)->Repetitions(3);

}  // namespace
