// What one phone streaming costs the whole server, over TCP and over UDP: the real
// server (listener, connection and its companions, UDP receiver, audio thread, output
// thread on a clocked null device) in this process, and a phone on loopback sending
// 20 ms Opus packets in real time, as a phone does. Measured over 3 s of steady
// streaming after 0.5 s of warm-up:
//   cpu_ms_per_audio_s  the process's CPU time minus the phone thread's own, per second
//                       of audio (10 is 1 % of a core);
//   raises_per_frame    exceptions raised on any thread, per packet;
//   switches_per_frame  context switches of the process minus the phone thread's.
// The audio thread's own share is BM_AudioThreadPerPacket (audio_pipeline_bench.cpp).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/runtime/raise_count_testing.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "sonvex-core/voice/audio_testing.hpp"
#include "sonvex-core/voice/decoder.hpp"

namespace sonvex_core::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 16000;
constexpr auto kPacketPeriod = 20ms;
constexpr int kWarmUpPackets = 25;
constexpr int kMeasuredPackets = 150;
constexpr std::uint64_t kSessionId = 1;

enum class Road { Tcp, Udp };

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

long context_switches(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

struct Sample {
  std::chrono::nanoseconds process_cpu, phone_cpu;
  long process_switches, phone_switches;
  std::uint64_t raises;

  static Sample now() {
    return {cpu_time(CLOCK_PROCESS_CPUTIME_ID), cpu_time(CLOCK_THREAD_CPUTIME_ID),
            context_switches(RUSAGE_SELF), context_switches(RUSAGE_THREAD),
            runtime::testing::raised_exceptions()};
  }
};

// The phone's packets on the wire, made before streaming: encoding is the phone's work.
std::vector<std::vector<std::uint8_t>> wire_packets(Road road, int count) {
  voice::testing::OpusEncoderForTest encoder(kRate, 1);
  auto signal = voice::testing::tone(440.0, kRate, kRate, 1, 0.3f);
  const auto payloads = encoder.encode(signal);
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    sonvex_protocol::MessageWrapper w;
    w.audio_packet = voice::testing::packet(i, payloads[std::size_t(i) % payloads.size()], kRate, 1,
                                            voice::kCodecOpus, 0, kSessionId);
    w.audio_packet->timestamp = static_cast<std::int64_t>(session::unix_now_ms());
    out.push_back(road == Road::Tcp ? transport::testing::control_frame_bytes(w)
                                    : transport::testing::datagram_bytes(w));
  }
  return out;
}

void stream_one_phone(benchmark::State& state, Road road) {
  sonvex_core::testing::ScopedConfigDir config;
  auto null_audio = sonvex_audio::engine::make_null_backend();
  auto sink = std::make_shared<session::RecordingEventSink>();
  ServerStateOptions state_options;
  state_options.output.backend = null_audio;
  auto server = ServerState::create(sink, std::make_shared<plugins::NullFrontendServices>(),
                                    std::nullopt, std::move(state_options));
  runtime::Runtime rt;  // the product's worker count
  ServiceOptions options{nullptr, nullptr, null_audio, {}};
  const auto port = transport::testing::free_port_pair();
  auto started =
      rt.block_on(ServerService::start(server, port, "wifi", "127.0.0.1", std::nullopt, options));
  if (!started || !*started) {
    state.SkipWithError("the server did not start");
    return;
  }

  const auto packets = wire_packets(road, kWarmUpPackets + kMeasuredPackets);
  {
    transport::testing::LoopbackPhone phone(port);
    transport::testing::LoopbackDatagrams datagrams(std::uint16_t(port + 1));
    const bool connected = phone.handshake(sonvex_protocol::ConnectMessage{
                               kSessionId, "android", road == Road::Tcp ? "tcp" : "udp"}) &&
                           sink->wait_for<session::calls::DeviceConnected>(10s);
    for (auto _ : state) {
      if (!connected) {
        state.SkipWithError("the phone did not connect");
        break;
      }
      const auto start = Clock::now();
      Sample before{};
      for (int i = 0; i < int(packets.size()); ++i) {
        std::this_thread::sleep_until(start + i * kPacketPeriod);
        if (i == kWarmUpPackets) before = Sample::now();
        const bool sent = road == Road::Tcp ? phone.send_bytes(packets[std::size_t(i)])
                                            : datagrams.send(packets[std::size_t(i)]);
        if (!sent) state.SkipWithError("the phone could not send");
      }
      std::this_thread::sleep_until(start + int(packets.size()) * kPacketPeriod);
      const auto after = Sample::now();
      if (server->audio_state().input_level.load() <= 0.0f) {
        state.SkipWithError("no audio reached the processing chain");
      }

      const double audio_s =
          std::chrono::duration<double>(kMeasuredPackets * kPacketPeriod).count();
      const auto cpu =
          (after.process_cpu - before.process_cpu) - (after.phone_cpu - before.phone_cpu);
      state.SetIterationTime(audio_s);
      state.counters["cpu_ms_per_audio_s"] =
          std::chrono::duration<double, std::milli>(cpu).count() / audio_s;
      state.counters["raises_per_frame"] = double(after.raises - before.raises) / kMeasuredPackets;
      state.counters["switches_per_frame"] =
          double((after.process_switches - before.process_switches) -
                 (after.phone_switches - before.phone_switches)) /
          kMeasuredPackets;
    }
  }
  (void)rt.block_on(ServerService::stop(server, options));
  server->shutdown_output();
}

void BM_OnePhoneOverTcp(benchmark::State& state) { stream_one_phone(state, Road::Tcp); }
BENCHMARK(BM_OnePhoneOverTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OnePhoneOverUdp(benchmark::State& state) { stream_one_phone(state, Road::Udp); }
BENCHMARK(BM_OnePhoneOverUdp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonvex_core::server
