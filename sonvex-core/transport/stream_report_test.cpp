/*
 * Feeds hand-set live states into the two report functions and compares the exact figures. No
 * connection or clock is involved, since the current time is passed in as a plain number. The
 * report tests change one state step by step, while the warning tests build a fresh state for each
 * row of a table.
 */
#include "sonvex-core/transport/stream_report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex_core::transport::tcp {
namespace {

using config::ConnectionMode;

// A fresh state has no round-trip time, so the latency is the bare allowance: 30 ms on Wi-Fi and 5
// ms on USB.
TEST(StreamReport, LimitsTheNumbersThePhoneGets) {
  session::LiveAudioState live;
  auto fresh = build_stream_report(live, ConnectionMode::Wifi);
  EXPECT_EQ(fresh.to_phone.rtt_ms, 0);
  EXPECT_EQ(fresh.to_phone.latency_ms, 30);
  EXPECT_EQ(fresh.to_front_end.latency_ms, 30);
  EXPECT_EQ(fresh.to_front_end.buffer_duration_ms, 30);
  EXPECT_EQ(build_stream_report(live, ConnectionMode::Usb).to_phone.latency_ms, 5);

  // Larger than a 32-bit signed field can hold. The phone's figures stop at 2'147'483'647, while
  // the front end keeps 3'000'000'000 and adds the 30 ms allowance on top.
  live.rtt_ms.store(3'000'000'000);
  live.packet_loss_percent.store(40.0);
  live.jitter_ms.store(2.5);
  live.bitrate_bps.store(160'000);
  live.sample_rate_hz.store(48'000);
  auto busy = build_stream_report(live, ConnectionMode::Wifi);
  EXPECT_EQ(busy.to_phone.rtt_ms, 2'147'483'647);
  EXPECT_EQ(busy.to_phone.latency_ms, 2'147'483'647);
  EXPECT_FLOAT_EQ(busy.to_phone.packet_loss, 0.4f);
  EXPECT_FLOAT_EQ(busy.to_phone.jitter_ms, 2.5f);
  EXPECT_EQ(busy.to_front_end.network_latency_ms, 3'000'000'000);
  EXPECT_EQ(busy.to_front_end.latency_ms, 3'000'000'030);
  EXPECT_DOUBLE_EQ(busy.to_front_end.packet_loss_rate, 40.0);
  EXPECT_EQ(busy.to_front_end.bitrate, 160'000);
  EXPECT_EQ(busy.to_front_end.sample_rate, 48'000);

  live.packet_loss_percent.store(250.0);  // never more than everything
  EXPECT_FLOAT_EQ(build_stream_report(live, ConnectionMode::Wifi).to_phone.packet_loss, 1.0f);
}

TEST(StreamReport, TheBufferFigureAddsWhatUnderrunsAddedToTheOutput) {
  session::LiveAudioState live;
  live.rtt_ms.store(4);
  live.added_latency_ms->store(120);
  // The buffer is 30 + 120 = 150 and the latency adds the round trip, 150 + 4 = 154. On USB the
  // allowance is 5, so the buffer is 125.
  const auto wifi = build_stream_report(live, ConnectionMode::Wifi);
  EXPECT_EQ(wifi.to_front_end.buffer_duration_ms, 150);
  EXPECT_EQ(wifi.to_front_end.latency_ms, 154);
  EXPECT_EQ(wifi.to_phone.latency_ms, 154);
  EXPECT_EQ(build_stream_report(live, ConnectionMode::Usb).to_front_end.buffer_duration_ms, 125);
  live.added_latency_ms->store(-3);  // never less than the allowance
  EXPECT_EQ(build_stream_report(live, ConnectionMode::Wifi).to_front_end.buffer_duration_ms, 30);
}

// One row of inputs for udp_warning_due with the expected answer in due. Times are milliseconds on
// one common clock; a zero connected_ms means not connected, and a zero last_audio_ms means no
// audio yet.
struct WarningCase {
  const char* name;
  ConnectionMode mode;
  bool tcp_transport;
  bool warned;
  bool muted;
  std::uint64_t connected_ms;
  std::uint64_t last_audio_ms;
  std::uint64_t now_ms;
  bool due;
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

// The first row is the one that warns, and each other row changes a single input of it, so a
// failing row points straight at the condition that broke. ExactlyTenSeconds has 11'000 - 1000 =
// 10'000 elapsed, which pins the limit as exclusive. ClockBehind has a connection time later than
// now.
const WarningCase kWarningCases[] = {
    {"SilentForElevenSeconds", ConnectionMode::Wifi, false, false, false, 1000, 0, 12'000, true},
    {"ExactlyTenSeconds", ConnectionMode::Wifi, false, false, false, 1000, 0, 11'000, false},
    {"AnnouncedTcp", ConnectionMode::Wifi, true, false, false, 1000, 0, 12'000, false},
    {"AlreadyWarned", ConnectionMode::Wifi, false, true, false, 1000, 0, 12'000, false},
    {"Muted", ConnectionMode::Wifi, false, false, true, 1000, 0, 12'000, false},
    {"Usb", ConnectionMode::Usb, false, false, false, 1000, 0, 12'000, false},
    {"AudioArrived", ConnectionMode::Wifi, false, false, false, 1000, 5000, 12'000, false},
    {"NotConnected", ConnectionMode::Wifi, false, false, false, 0, 0, 12'000, false},
    {"ClockBehind", ConnectionMode::Wifi, false, false, false, 20'000, 0, 12'000, false},
};

class UdpWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(UdpWarning, IsDueOnlyForASilentWifiPhoneThatDidNotAnnounceTcp) {
  const auto& c = GetParam();
  // The time of the last UDP packet is left at its initial value. The first row relies on that
  // being zero, as udp_warning_due stays quiet once a UDP packet was seen.
  session::LiveAudioState live;
  live.set_muted(c.muted);
  live.connection_time_ms.store(c.connected_ms);
  live.last_audio_packet_ms.store(c.last_audio_ms);
  EXPECT_EQ(udp_warning_due(live, c.mode, c.tcp_transport, c.warned, c.now_ms), c.due);
}

// Names each generated test after its row, so a failure shows the case rather than an index.
INSTANTIATE_TEST_SUITE_P(All, UdpWarning, ::testing::ValuesIn(kWarningCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sonvex_core::transport::tcp
