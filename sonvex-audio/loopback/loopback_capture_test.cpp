/*
 * Checks the ring's arithmetic directly and the capture thread through a scripted fake backend. As
 * the capture runs concurrently, the tests wait for something it makes visible, a log line, the
 * running flag or a reference sample, before they assert. Several of them rely on order inside the
 * capture: the status is set before the flag drops, and a packet is pushed before the next idle
 * message.
 */
#include "sonvex-audio/loopback/loopback_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-audio/engine/signal_testing.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_audio::loopback {
namespace {

using engine::DeviceError;
using engine::DeviceErrorCode;
using engine::FakeBackend;
using engine::FakeCaptureScript;
namespace t = engine::testing;

// Polls a condition for up to 5 s; the capture runs on its own thread.
bool eventually(const std::function<bool()>& condition) {
  // A steady clock, so that a change of the system time can neither shorten nor stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ReferenceRing, KeepsAtMostThreeHundredMillisecondsBeyondTheRead) {
  ReferenceRing ring;
  std::vector<float> in(20000);
  // Each sample equals its own index, so the values read back show exactly which ones were
  // dropped.
  std::iota(in.begin(), in.end(), 0.0f);
  ring.push(in);
  std::vector<float> out(480);
  ring.read(out);
  EXPECT_EQ(out.front(), 5120.0f);  // 20000 - (480 + 14400) dropped first
  EXPECT_EQ(out.back(), 5599.0f);
  EXPECT_EQ(ring.size(), 14400u);
}

TEST(ReferenceRing, AShortRingGivesItsSamplesThenSilence) {
  ReferenceRing ring;
  ring.push(std::vector<float>(100, 0.5f));
  // Prefilled with 9 so that the zeros counted below must have been written by read().
  std::vector<float> out(480, 9.0f);
  ring.read(out);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f), 100);
  EXPECT_EQ(std::count(out.begin() + 100, out.end(), 0.0f), 380);
  EXPECT_EQ(ring.size(), 0u);
}

TEST(ReferenceRing, DropsTheOldestWhenFull) {
  ReferenceRing ring(4);
  // Two more than fit: 5 and 6 push out 1 and 2, and the read then has to wrap around the end of
  // the storage.
  ring.push(std::vector<float>{1, 2, 3, 4, 5, 6});
  std::vector<float> out(4);
  ring.read(out);
  EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6}));
}

class LoopbackTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  sonvex_log::ScopedCapture log_;
};

TEST_F(LoopbackTest, StereoAt44k1BecomesMonoAt48k) {
  FakeCaptureScript script;
  script.info = {"Speakers", 44100, 2};
  // 1 s of a 1 kHz tone on the left only, in 10 ms packets: the mono mix halves it.
  const auto tone = t::sine(1000, 0.8, 44100, 44100);
  // 100 packets of 441 frames, each frame a tone sample on the left and 0 on the right.
  for (std::size_t at = 0; at < tone.size(); at += 441) {
    std::vector<float> packet;
    for (std::size_t i = at; i < at + 441; ++i) packet.insert(packet.end(), {tone[i], 0.0f});
    script.packets.push_back(std::move(packet));
  }
  fake_->set_capture(std::move(script));

  LoopbackCapture capture(fake_);
  ASSERT_EQ(capture.start(), kStatusNone);
  EXPECT_EQ(capture.start(), kStatusNone);  // already running: nothing new
  // Every packet is in once the capture finds nothing more to read.
  ASSERT_TRUE(eventually([&] { return log_.matching("endpoint idle").size() == 1; }));
  // Asking for the whole capacity keeps the backlog limit from dropping anything; what the ring
  // lacks comes back as zeros, which the count below leaves out.
  const auto reference = capture.read_reference(kReferenceCapacity);
  // The "stopped" line is written when the thread leaves its loop, so the thread has to be joined
  // before the log is checked.
  capture.stop();

  // 1 s at 44.1 kHz is about 48000 reference samples (less what the converter holds).
  const auto n = std::count_if(reference.begin(), reference.end(), [](float x) { return x != 0; });
  EXPECT_NEAR(static_cast<double>(n), 48000.0, 600.0);
  // The window of samples 1000 to 40999 stays clear of the converter's start and of the tone's
  // end. Averaging 0.8 with a silent right channel gives 0.4.
  EXPECT_NEAR(t::tone_amplitude(std::span(reference).subspan(1000, 40000), 48000, 1000), 0.4, 0.01);
  EXPECT_EQ(log_.matching("[Loopback] PulseAudio: capturing from 'Speakers'").size(), 1u);
  EXPECT_EQ(log_.matching("[Loopback] PulseAudio device format: 44100Hz 2ch").size(), 1u);
  EXPECT_EQ(log_.matching("[Loopback] PulseAudio loopback stopped, 44100 frames captured").size(),
            1u);
}

TEST_F(LoopbackTest, IdleAndResumedAreLoggedOncePerStretch) {
  FakeCaptureScript script;
  script.info = {"Speakers", 48000, 1};
  fake_->set_capture(std::move(script));
  LoopbackCapture capture(fake_);
  ASSERT_EQ(capture.start(), kStatusNone);
  ASSERT_TRUE(eventually([&] { return !log_.matching("endpoint idle").empty(); }));
  fake_->push_capture_packet(std::vector<float>(480, 0.1f));
  ASSERT_TRUE(eventually([&] { return !log_.matching("render activity resumed").empty(); }));
  // "Resumed" is logged before the packet is pushed. A second idle message proves that the loop
  // came round again, so the samples are in the ring.
  ASSERT_TRUE(eventually([&] { return log_.matching("endpoint idle").size() == 2; }));
  capture.stop_quiet();
  EXPECT_EQ(log_.matching("render activity resumed").size(), 1u);
  // At 48 kHz mono there is neither resampling nor averaging, so the value arrives exactly.
  EXPECT_EQ(capture.read_reference(480)[0], 0.1f);  // stop_quiet keeps the reference
}

TEST_F(LoopbackTest, AFailureLeavesItsStatusOnce) {
  struct Case {
    const char* name;
    DeviceErrorCode code;
    bool at_open;
    std::uint8_t want;
  };
  for (const auto& c :
       {Case{"NoServer", DeviceErrorCode::ServerUnavailable, true, kStatusPipewireUnavailable},
        Case{"NoMonitor", DeviceErrorCode::NotFound, true, kStatusReferenceLost},
        Case{"ReadFails", DeviceErrorCode::Failed, false, kStatusReferenceLost}}) {
    SCOPED_TRACE(c.name);
    FakeCaptureScript script;
    const DeviceError error{c.code, "it broke"};
    (c.at_open ? script.open_error : script.read_error) = error;
    fake_->set_capture(script);
    LoopbackCapture capture(fake_);
    // Even a failing open starts well: the stream is opened on the capture thread, after start()
    // has handed over.
    ASSERT_EQ(capture.start(), kStatusNone);
    // The flag drops only after the status was stored, so waiting for it makes the next line free
    // of races.
    ASSERT_TRUE(eventually([&] { return !capture.is_running(); }));
    EXPECT_EQ(capture.take_status(), c.want);
    EXPECT_EQ(capture.take_status(), kStatusNone);
    EXPECT_FALSE(log_.matching("[Loopback] PulseAudio error: it broke").empty());
    // Without this, the next case could match the error line of the one before.
    log_.clear();
  }
}

TEST_F(LoopbackTest, StopClearsTheStatusAndStopQuietKeepsIt) {
  FakeCaptureScript script;
  script.read_error = DeviceError{DeviceErrorCode::Failed, "gone"};
  fake_->set_capture(script);
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    LoopbackCapture capture(fake_);
    ASSERT_EQ(capture.start(), kStatusNone);
    ASSERT_TRUE(eventually([&] { return !capture.is_running(); }));
    // Both variants join the ended thread; they differ in whether the status it left survives.
    quiet ? capture.stop_quiet() : capture.stop();
    EXPECT_EQ(capture.take_status(), quiet ? kStatusReferenceLost : kStatusNone);
    // The handle is already gone, so this returns true without waiting.
    EXPECT_TRUE(capture.join_with_timeout());
  }
}

TEST_F(LoopbackTest, RestartsAfterAStop) {
  FakeCaptureScript script;
  script.info = {"Speakers", 48000, 1};
  fake_->set_capture(script);
  LoopbackCapture capture(fake_);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(capture.start(), kStatusNone);
    EXPECT_TRUE(capture.is_running());
    fake_->push_capture_packet(std::vector<float>(48, 0.25f));
    // Polls made before the packet arrives read silence. One that meets the held mutex also owes a
    // sample, which the 48 in the packet leave room for.
    ASSERT_TRUE(eventually([&] { return capture.read_reference(1)[0] == 0.25f; }));
    // Clears the samples left over from this round, so the next round's 0.25 must come from its
    // own packet.
    capture.stop();
    EXPECT_FALSE(capture.is_running());
  }
  // One line for each round shows that every start() ran a new thread.
  EXPECT_EQ(log_.matching("[Loopback] PulseAudio loopback started").size(), 3u);
}

}  // namespace
}  // namespace sonvex_audio::loopback
