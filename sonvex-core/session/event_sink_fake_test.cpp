/*
 * Makes calls on the recording sink, partly through the ServerEventSink interface, and checks what
 * it kept. One test makes thirteen different calls once each and reads them back in order. The
 * other two report from jthreads while the test thread blocks in wait_for or wait_for_count, so
 * recording and waiting overlap.
 */
#include "sonvex-core/session/event_sink_fake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace sonvex_core::session {
namespace {

using namespace std::chrono_literals;
using sonvex_audio::dsp::AecStatusReason;

TEST(RecordingEventSink, RecordsEveryOperationInOrderUnderItsNumber) {
  auto fake = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ServerEventSink> sink = fake;
  sink->device_connected({"Sonvex Android", "10.0.0.2", 12, ClientPlatform::Android});
  sink->device_disconnected();
  sink->audio_metrics({.bitrate = 64000,
                       .sample_rate = 48000,
                       .latency_ms = 40,
                       .network_latency_ms = 20,
                       .packet_loss_rate = 40.0,
                       .jitter_ms = 1.5,
                       .buffer_duration_ms = 20});
  sink->udp_audio_warning();
  sink->mute_state_changed(true);
  sink->audio_level(77);
  sink->audio_spectrum(std::vector<float>(64, 0.25f), std::vector<float>(64, 0.5f));
  sink->server_stopped();
  sink->web_client_count(2);
  sink->virtual_audio_install_progress("step");
  sink->aec_status_changed({false, false, AecStatusReason::ReferenceLost});
  sink->monitoring_enabled_changed(true);
  sink->plugin_download_progress({"com.example", 10, 100, false});

  auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 13u);
  // index() is the number of the alternative in the call variant. It equals the position only
  // because the calls above are made in the order of the alternatives, so swapping two of them
  // fails here.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].index(), i);
  EXPECT_EQ(std::get<calls::DeviceConnected>(calls[0]).info.ip, "10.0.0.2");
  EXPECT_EQ(std::get<calls::AudioMetrics>(calls[2]).metrics.packet_loss_rate, 40.0);
  EXPECT_EQ(std::get<calls::AudioSpectrum>(calls[6]).processed, std::vector<float>(64, 0.5f));
  EXPECT_EQ(std::get<calls::AecStatusChanged>(calls[10]).status.reason,
            AecStatusReason::ReferenceLost);
  EXPECT_EQ(std::get<calls::PluginDownloadProgress>(calls[12]).progress.total, 100u);
  EXPECT_EQ(client_platform_name(ClientPlatform::Ios), "ios");

  fake->clear();
  EXPECT_TRUE(fake->calls().empty());
}

TEST(RecordingEventSink, WaitsForACallFromAnotherThread) {
  // Declared before the jthread, so the reporter is joined before the sink it writes to is
  // destroyed.
  RecordingEventSink sink;
  std::jthread reporter([&] {
    for (std::uint32_t level = 0; level <= 100; ++level) sink.audio_level(level);
    sink.server_stopped();
  });
  // The predicate passes over levels 0 to 99 and stops at the first call that carries 100.
  auto last = sink.wait_for<calls::AudioLevel>(
      10s, [](const calls::AudioLevel& c) { return c.level == 100; });
  ASSERT_TRUE(last);
  EXPECT_TRUE(sink.wait_for<calls::ServerStopped>(10s));
  // Levels 0 to 100 inclusive make 101 calls. The count is final because the same thread records
  // server_stopped after the last level.
  EXPECT_EQ(sink.count<calls::AudioLevel>(), 101u);
  EXPECT_EQ(sink.wait_for<calls::DeviceDisconnected>(1ms), std::nullopt);
}

TEST(RecordingEventSink, KeepsEveryCallOfConcurrentReporters) {
  RecordingEventSink sink;
  constexpr int kThreads = 4, kEach = 500;
  {
    std::vector<std::jthread> reporters;
    for (int t = 0; t < kThreads; ++t) {
      reporters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) sink.mute_state_changed(i % 2 == 0);
      });
    }
    EXPECT_TRUE(sink.wait_for_count<calls::MuteStateChanged>(kThreads * kEach, 10s));
  }
  // The closing brace above has joined the reporters, so this is the exact total, 4 * 500 = 2000,
  // not just a minimum reached.
  EXPECT_EQ(sink.count<calls::MuteStateChanged>(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace sonvex_core::session
