// From a simulated phone to the virtual microphone: the server runs on loopback with a
// PulseAudio null sink as its output, a phone streams a 440 Hz tone, and the sink's
// monitor must carry the tone without gaps: phone-sim over each road and codec, and
// the in-process tone phone while the gain changes live. The sink is the test's own
// (beside the daemon's "sonvex_mic"), so no other audio can mix into the recording.
// Both phones send in real time and keep how late they sent; a gap that a late send
// explains is the starved phone's and does not count against the server.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "tests/e2e/child_process.hpp"
#include "tests/e2e/live_server.hpp"
#include "tests/tools/tone_check.hpp"

namespace sonvex_e2e {
namespace {

using namespace std::chrono_literals;
using sonvex_core::runtime::testing::poll_until;
using sonvex_core::server::ServerService;

using namespace sonvex_tests::tone;

// The sound server's own playback glitches by up to about 50 ms on a loaded machine;
// what this test holds the server to is that it loses nothing for longer.
constexpr std::size_t kGapLimitFrames = kRateHz / 10;  // 100 ms

// Waits until the recording holds a tone followed by 200 ms without it: the tone's tail
// has played out.
bool wait_for_tone_end(MonitorRecorder& recorder) {
  return poll_until(
      [&] {
        const auto heard = recorder.heard();
        return heard.tone_frames > 0 && heard.after_frames >= kRateHz / 5;
      },
      10s);
}

TEST(EndToEndLive, AToneFromThePhoneReachesTheVirtualMicrophoneOnEveryRoad) {
  if (!std::getenv("SONVEX_TEST_PULSE")) {
    GTEST_SKIP() << "no private PulseAudio daemon (run through ./dev test)";
  }
  ToneServer server;
  ASSERT_TRUE(server.started());

  struct Road {
    const char* transport;
    const char* codec;
  };
  for (const Road road :
       {Road{"tcp", "opus"}, Road{"tcp", "pcm16"}, Road{"udp", "opus"}, Road{"udp", "pcm16"}}) {
    SCOPED_TRACE(fmt::format("{} {}", road.transport, road.codec));
    const auto late_report =
        server.scratch() / fmt::format("late-{}-{}.txt", road.transport, road.codec);
    MonitorRecorder recorder(server.sink());
    ASSERT_TRUE(recorder.wait_until_running(5s));
    auto phone = run_phone_sim(
        {"--port", std::to_string(server.port()), "--transport", road.transport, "--codec",
         road.codec, "--tone", "440", "--amplitude", "0.5", "--duration", "2", "--frame-ms", "20",
         "--linger", "0.8", "--late-report", late_report.string()},
        15s);
    ASSERT_EQ(phone.exit_code, 0) << phone.output;
    ASSERT_TRUE(wait_for_tone_end(recorder));
    const auto late = read_late_report(late_report);
    const auto recorded = recorder.take();
    const auto heard = heard_part(recorded);
    auto check = check_tone(heard, late, kRateHz / 50, 440, 1000, kGapLimitFrames);
    // A late send's concealment bends the phase; each 100 ms of the tone must be pure.
    judge_purity_in_windows(check, heard, 100, 440, 1000);
    SCOPED_TRACE(phone.output);
    SCOPED_TRACE(describe(check, late));
    EXPECT_GE(check.tone_frames, std::size_t(kRateHz * 18 / 10));
    EXPECT_LE(check.longest_gap_frames, kGapLimitFrames);
    EXPECT_NEAR(check.rms, 0.354, 0.08);
    EXPECT_GT(check.power_tone, 0.03);
    EXPECT_LT(check.power_absent, check.power_tone / 100);
  }
  EXPECT_GE(server.events().count<sonvex_core::session::calls::DeviceConnected>(), 4u);
}

// A gain change made while the phone streams applies to the blocks that follow: the
// recording turns from the tone at its level to the tone 6 dB lower, on the same
// connection, without a gap.
TEST(EndToEndLive, AGainChangeWhileAPhoneStreamsReachesTheBlocksThatFollow) {
  if (!std::getenv("SONVEX_TEST_PULSE")) {
    GTEST_SKIP() << "no private PulseAudio daemon (run through ./dev test)";
  }
  ToneServer server;
  ASSERT_TRUE(server.started());
  MonitorRecorder recorder(server.sink());
  ASSERT_TRUE(recorder.wait_until_running(5s));

  constexpr float kAmplitude = 0.4f;
  sonvex_core::transport::testing::TonePhone phone(server.port(), 440, kAmplitude);
  ASSERT_TRUE(phone.streaming());
  // Half a second of the tone at its own level first.
  ASSERT_TRUE(poll_until([&] { return recorder.heard().tone_frames >= kRateHz / 2; }, 10s));
  const auto controls = server.state().runtime_controls();
  auto settings = sonvex_core::settings::current_dsp_settings(controls);
  settings.gain_db = -6.0206f;  // half the amplitude
  ASSERT_TRUE(sonvex_core::settings::update_dsp_settings(controls, settings));
  // Then a second and a half more from the phone, far longer than the way through the
  // server's buffers.
  const std::size_t sent_at_change = phone.sent();
  ASSERT_TRUE(poll_until([&] { return phone.sent() >= sent_at_change + 75; }, 15s));
  phone.stop();
  ASSERT_TRUE(wait_for_tone_end(recorder));

  const auto recorded = recorder.take();
  const auto heard = heard_part(recorded);
  auto check =
      check_tone(heard, phone.late_sends(), phone.kPacketFrames, 440, 1000, kGapLimitFrames);
  SCOPED_TRACE(describe(check, phone.late_sends()));
  EXPECT_LE(check.longest_gap_frames, kGapLimitFrames);
  ASSERT_FALSE(check.pieces.empty());
  const auto first = check.pieces.front(), last = check.pieces.back();
  ASSERT_GE(first.size(), std::size_t(kRateHz / 4));
  ASSERT_GE(last.size(), std::size_t(kRateHz / 2));
  const double before = rms(first.first(kRateHz / 4));
  const double after = rms(last.last(kRateHz / 2));
  EXPECT_NEAR(before, kAmplitude / std::numbers::sqrt2, 0.03);
  EXPECT_NEAR(after / before, 0.5, 0.05);
  EXPECT_EQ(server.events().count<sonvex_core::session::calls::DeviceConnected>(), 1u);
}

}  // namespace
}  // namespace sonvex_e2e
