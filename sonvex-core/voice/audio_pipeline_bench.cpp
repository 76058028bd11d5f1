// The audio thread's cost per 20 ms phone packet: Opus at 16 kHz decoded, converted to
// 48 kHz, run through the processing chain with every stage off (and with the default
// noise reduction on), handed to the output thread; and the three steps on their own.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sonvex-audio/dsp/audio_dsp.hpp"
#include "sonvex-audio/dsp/bench_iterations_testing.hpp"
#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-audio/engine/resampler.hpp"
#include "sonvex-core/voice/audio_testing.hpp"
#include "sonvex-core/voice/decoder.hpp"
#include "sonvex-core/voice/detail/audio_pipeline.hpp"
#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/native/native_plugin.hpp"
#include "sonvex-plugin/native/native_testing.hpp"

namespace sonvex_core::voice {
namespace {

// 100 s of audio; SONVEX_BENCH_ITERATIONS overrides it for a quicker callgrind run.
const std::int64_t kPackets = sonvex_audio::testing::bench_iterations(5000);
constexpr std::uint32_t kRate = 16000;

// 1 s of speech-band tone in 20 ms Opus packets, reused round-robin.
const std::vector<sonvex_protocol::Bytes>& opus_packets() {
  static const auto packets = [] {
    testing::OpusEncoderForTest encoder(kRate, 1);
    std::vector<float> signal = testing::tone(440.0, kRate, kRate, 1, 0.3f);
    auto more = testing::tone(1250.0, kRate, kRate, 1, 0.2f);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] += more[i];
    return encoder.encode(signal);
  }();
  return packets;
}

// The host's test plugin that returns from `process` at once, loaded for real.
sonvex_plugin::SharedInstance noop_native_node() {
  auto manifest = sonvex_plugin::native::testing::test_manifest();
  manifest.id = "dev.test.noop";
  auto plugin = sonvex_plugin::native::NativePlugin::load(
      std::move(manifest), std::filesystem::path(SONVEX_BINARY_DIR) / "host-test-plugins" / "noop",
      std::make_shared<sonvex_plugin::testing::RecordingHostApi>());
  if (!plugin) return nullptr;
  return std::make_shared<sonvex_plugin::LockedInstance>(std::move(plugin->instance));
}

// With `node`, one native plugin processing node is registered and named in the chain;
// with `denoise`, noise reduction is on with its default engine and intensity.
void run_audio_thread(benchmark::State& state, bool node, bool denoise = false) {
  auto fake = std::make_shared<sonvex_audio::engine::FakeBackend>();
  fake->set_devices(
      {{"mic", "Sonvex Virtual Microphone",
        sonvex_audio::engine::DeviceConfig{48000, 1, sonvex_audio::engine::SampleFormat::F32}}});
  auto live = std::make_shared<session::LiveAudioState>();
  voice::OutputOptions options;
  options.backend = fake;
  auto output = voice::OutputHandle::create(live->muted, std::move(options));
  (void)output->open(std::nullopt, 300);

  AudioThreadContext context;
  context.output_handle = output;
  context.dsp_settings = std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
  context.dsp_settings->value.ns_enabled = denoise;
  if (node) {
    auto instance = noop_native_node();
    if (!instance) {
      state.SkipWithError("the noop test plugin did not load");
      return;
    }
    (void)context.plugins.register_node({"dev.test.noop", false, false, std::move(instance)});
    context.dsp_settings->value.processing_chain.insert(
        context.dsp_settings->value.processing_chain.begin(), "Plugin:dev.test.noop");
  }
  context.reservation = std::make_shared<session::AudioReservation>();
  context.monitoring_flag = std::make_shared<std::atomic<bool>>(false);
  context.spectrum_flag = std::make_shared<std::atomic<bool>>(false);
  context.live = live;
  context.loopback_backend = fake;
  detail::AudioPipeline pipeline(std::move(context));
  pipeline.handle(session::NewStreamMarker{session::Admission::Active, 1, 1});

  // The packets are made before timing: building them is the transport's work.
  const auto& payloads = opus_packets();
  std::vector<session::AudioPipelineInput> inputs;
  inputs.reserve(static_cast<std::size_t>(state.max_iterations) + 5);
  for (std::int64_t i = 0; i < state.max_iterations + 5; ++i) {
    inputs.push_back(session::AudioPacketInput{
        testing::packet(static_cast<std::int32_t>(i),
                        payloads[static_cast<std::size_t>(i) % payloads.size()], kRate, 1,
                        kCodecOpus, 0, 1),
        1});
  }
  // Past the jitter buffer's 100 ms start-up hold: from here every packet comes out.
  std::size_t next = 0;
  for (; next < 5; ++next) pipeline.handle(std::move(inputs[next]));

  for (auto _ : state) pipeline.handle(std::move(inputs[next++]));
  state.SetItemsProcessed(state.iterations());
  output->stop();
}

void BM_AudioThreadPerPacket(benchmark::State& state) { run_audio_thread(state, false); }
BENCHMARK(BM_AudioThreadPerPacket)->Iterations(kPackets)->Unit(benchmark::kMicrosecond);

void BM_AudioThreadPerPacketWithNoiseReduction(benchmark::State& state) {
  run_audio_thread(state, false, true);
}
BENCHMARK(BM_AudioThreadPerPacketWithNoiseReduction)
    ->Iterations(kPackets)
    ->Unit(benchmark::kMicrosecond);

void BM_AudioThreadPerPacketWithPluginNode(benchmark::State& state) {
  run_audio_thread(state, true);
}
BENCHMARK(BM_AudioThreadPerPacketWithPluginNode)
    ->Iterations(kPackets)
    ->Unit(benchmark::kMicrosecond);

void BM_OpusDecode16k(benchmark::State& state) {
  StreamDecoder decoder;
  std::vector<float> out;
  const auto& payloads = opus_packets();
  std::size_t i = 0;
  for (auto _ : state) {
    sonvex_protocol::AudioPacketMessage audio{payloads[i++ % payloads.size()], kRate, 1, 0,
                                              kCodecOpus};
    benchmark::DoNotOptimize(decoder.decode(audio, out));
  }
}
BENCHMARK(BM_OpusDecode16k)->Iterations(kPackets)->Unit(benchmark::kMicrosecond);

void BM_Resample16kTo48k(benchmark::State& state) {
  auto resampler = sonvex_audio::engine::Resampler::create(kRate, 48000, 1);
  const auto block = testing::tone(440.0, kRate, kRate / 50);
  std::vector<float> out;
  for (auto _ : state) {
    resampler->process(block, 1, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resample16kTo48k)->Iterations(kPackets)->Unit(benchmark::kMicrosecond);

void BM_ChainAllStagesOff(benchmark::State& state) {
  sonvex_audio::dsp::AudioDsp dsp(std::make_shared<sonvex_audio::dsp::SharedDspSettings>());
  const auto block = testing::tone(440.0, 48000, 960);
  for (auto _ : state) benchmark::DoNotOptimize(dsp.process(block, 1, 100.0));
}
BENCHMARK(BM_ChainAllStagesOff)->Iterations(kPackets)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonvex_core::voice
