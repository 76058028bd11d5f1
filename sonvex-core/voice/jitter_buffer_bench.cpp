// Push and pop of 20 ms Opus packets (32 kbit/s: 80-byte payloads), one packet
// per iteration, so the time per iteration is the cost per packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sonvex-core/voice/jitter_buffer.hpp"

namespace sonvex_core::voice {
namespace {

constexpr std::uint64_t kGeneration = 1;
constexpr std::uint64_t kSession = 5;
constexpr std::int64_t kPackets = 100'000;

Packet opus_20ms(std::int32_t sequence) {
  Packet packet;
  packet.sequence_number = sequence;
  packet.session_id = kSession;
  packet.timestamp = 20 * std::int64_t{sequence};
  sonvex_protocol::Bytes payload(80, std::uint8_t(sequence));
  payload[0] = 0x08;  // TOC: 20 ms, one frame
  packet.audio_packet = sonvex_protocol::AudioPacketMessage{std::move(payload), 48000, 1, 0, 1};
  return packet;
}

// The stream as it arrives: plain packets, and with parity a parity packet after
// every 12; `swap_every` swaps neighbours now and then to exercise reordering.
std::vector<Packet> stream(bool with_parity, int swap_every) {
  std::vector<Packet> packets;
  packets.reserve(std::size_t(kPackets) * 13 / 12 + 1);
  for (std::int32_t s = 0; packets.size() < std::size_t(kPackets); ++s) {
    packets.push_back(opus_20ms(s));
    if (swap_every > 0 && s % swap_every == 1)
      std::swap(packets.back(), packets[packets.size() - 2]);
    if (with_parity && s % 12 == 11) {
      Packet parity = opus_20ms(s);
      parity.fec_sequence_number = s - 11;
      parity.fec_buffer = {1};
      packets.push_back(std::move(parity));
    }
  }
  packets.resize(std::size_t(kPackets));
  return packets;
}

void run(benchmark::State& state, bool with_parity, int swap_every) {
  auto packets = stream(with_parity, swap_every);
  JitterBuffer buffer(12);
  buffer.reset(session::Admission::Active, kSession, kGeneration);
  std::size_t i = 0;
  std::int64_t released = 0;
  for (auto _ : state) {
    buffer.push(std::move(packets[i++]), kGeneration);
    while (auto packet = buffer.pop()) {
      benchmark::DoNotOptimize(packet->audio_packet->buffer.data());
      ++released;
    }
  }
  state.counters["released"] = double(released);
}

void BM_in_order(benchmark::State& state) { run(state, false, 0); }
void BM_in_order_with_parity(benchmark::State& state) { run(state, true, 0); }
void BM_reordered_with_parity(benchmark::State& state) { run(state, true, 7); }

BENCHMARK(BM_in_order)->Iterations(kPackets);
BENCHMARK(BM_in_order_with_parity)->Iterations(kPackets);
BENCHMARK(BM_reordered_with_parity)->Iterations(kPackets);

}  // namespace
}  // namespace sonvex_core::voice
