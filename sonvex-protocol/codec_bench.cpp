// Every received audio packet passes one decode, every sent control message one
// encode. Times one wrapper holding a 20 ms Opus packet at 48 kHz mono
// (~120 bytes at 32 kb/s plus ordering fields); reported in ns per message.
#include "sonvex-protocol/codec.hpp"

#include <benchmark/benchmark.h>

namespace sonvex_protocol {
namespace {

constexpr std::int64_t kIterations = 200'000;

MessageWrapper opus_packet_wrapper() {
  Bytes opus(120);
  for (std::size_t i = 0; i < opus.size(); ++i) opus[i] = std::uint8_t(i * 37 + 11);
  MessageWrapper w;
  w.audio_packet = AudioPacketMessageOrdered{
      .sequence_number = 123'456,
      .audio_packet = AudioPacketMessage{.buffer = std::move(opus),
                                         .sample_rate = 48'000,
                                         .channel_count = 1,
                                         .audio_format = 0,
                                         .codec = 1},
      .timestamp = 1'700'000'000'000,
      .session_id = 0x1234'5678'9abc'def0u,
  };
  return w;
}

void BM_decode_opus_packet(benchmark::State& state) {
  const Bytes payload = opus_packet_wrapper().encode_to_vec();
  for (auto _ : state) {
    auto wrapper = MessageWrapper::decode(payload);
    benchmark::DoNotOptimize(wrapper);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = double(payload.size());
}
BENCHMARK(BM_decode_opus_packet)->Iterations(kIterations)->Unit(benchmark::kNanosecond);

void BM_encode_opus_packet(benchmark::State& state) {
  const MessageWrapper wrapper = opus_packet_wrapper();
  for (auto _ : state) {
    Bytes payload = wrapper.encode_to_vec();
    benchmark::DoNotOptimize(payload);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_encode_opus_packet)->Iterations(kIterations)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace sonvex_protocol
