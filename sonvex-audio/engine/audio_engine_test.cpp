#include "sonvex-audio/engine/audio_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "sonvex-audio/dsp/alloc_count_testing.hpp"
#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_audio::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

constexpr DeviceConfig kStereo48{48000, 2, SampleFormat::F32};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    fake_->set_devices({{"mic", "Sonvex Virtual Microphone", kStereo48},
                        {"speakers", "Speakers", DeviceConfig{44100, 2, SampleFormat::F32}}});
    fake_->set_default("speakers");
  }

  AudioEngine& started(std::optional<std::string> device = "Sonvex Virtual Microphone",
                       std::size_t buffer_ms = 300) {
    auto ok = engine_.start(device, buffer_ms);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
    return engine_;
  }

  std::shared_ptr<FakeStream> stream(std::string_view id = "mic") const {
    return fake_->last_stream_on(id);
  }

  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  std::shared_ptr<std::atomic<bool>> muted_ = std::make_shared<std::atomic<bool>>(false);
  AudioEngine engine_{muted_, fake_};
};

TEST_F(EngineTest, UnderrunFadesTheLastSampleOutOverOneHundredSamples) {
  auto& engine = started();
  const std::vector<float> block(2, 0.5f);  // one frame, the last sample 0.5
  engine.write(block, 2);
  const auto out = stream()->pump(100);  // 200 samples

  ASSERT_EQ(out.size(), 200u);
  EXPECT_THAT(std::vector<float>(out.begin(), out.begin() + 5),
              ElementsAre(0.5f, 0.5f, 0.5f, FloatEq(0.495f), FloatEq(0.49f)));
  EXPECT_NEAR(out[101], 0.005f, 1e-7);  // the 100th missing sample (f32 steps, not exact)
  EXPECT_EQ(out[102], 0.0f);
  EXPECT_TRUE(std::all_of(out.begin() + 102, out.end(), [](float x) { return x == 0.0f; }));

  // The first sample that arrives ends the fade; its own underrun starts at full level.
  engine.write(std::vector<float>{0.25f, 0.25f}, 2);
  const auto again = stream()->pump(2);
  EXPECT_THAT(again, ElementsAre(0.25f, 0.25f, 0.25f, FloatEq(0.2475f)));
}

TEST_F(EngineTest, UnderrunCountStopsAtSilenceInsteadOfWrapping) {
  // The k-th missing sample: the rule itself, including a count near the 32-bit limit.
  EXPECT_EQ(underrun_sample(0, 0.5f), 0.5f);
  EXPECT_NEAR(underrun_sample(99, 0.5f), 0.005f, 1e-7);
  EXPECT_EQ(underrun_sample(100, 0.5f), 0.0f);
  EXPECT_EQ(underrun_sample(0xFFFFFFFFu, 0.5f), 0.0f);
}

TEST_F(EngineTest, MuteDrainsTheRingPlaysSilenceAndDropsSoundEffects) {
  auto& engine = started();
  engine.play_sound(std::vector<float>(100, 0.3f), 1.0f);
  engine.write(std::vector<float>(9600, 0.5f), 2);
  EXPECT_NEAR(engine.queued(), 100.0, 1e-9);

  muted_->store(true);
  const auto out = stream()->pump(480);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
  EXPECT_EQ(engine.queued(), 0.0);

  engine.write(std::vector<float>(960, 0.5f), 2);  // the change to muted is seen here
  EXPECT_EQ(engine.queued(), 0.0);
  EXPECT_TRUE(engine.mixer().empty());
  engine.play_sound(std::vector<float>(10, 0.3f), 1.0f);
  EXPECT_TRUE(engine.mixer().empty());

  // After unmuting, a fresh underrun fades nothing: the muted callback reset last_sample.
  muted_->store(false);
  const auto after = stream()->pump(4);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float x) { return x == 0.0f; }));
}

TEST(Dither, SixteenBitEdges) {
  std::set<int> minus_one;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(dither_to_i16(0.0f), 0);
    ASSERT_EQ(dither_to_i16(1.0f), 32767);
    minus_one.insert(dither_to_i16(-1.0f));
    ASSERT_EQ(dither_to_i16(std::nanf("")), 0);
  }
  EXPECT_EQ(minus_one, (std::set<int>{-32768, -32767}));
}

TEST(Dither, SpreadsOverOneLsbEitherSide) {
  // 10.25 LSB plus dither in (-1, 1) LSB lands on 9, 10 or 11; truncation toward zero
  // puts the mean half an LSB low.
  double sum = 0;
  std::set<int> seen;
  const float x = 0.25f / 32768.0f + 10.0f / 32768.0f;
  for (int i = 0; i < 100000; ++i) {
    const int v = dither_to_i16(x);
    seen.insert(v);
    sum += v;
  }
  EXPECT_EQ(seen, (std::set<int>{9, 10, 11}));
  EXPECT_NEAR(sum / 100000, 9.75, 0.02);
}

TEST_F(EngineTest, SixteenBitDevicePlaysDitheredSamples) {
  fake_->set_devices({{"mic", "Sonvex Virtual Microphone", {48000, 2, SampleFormat::I16}}});
  auto& engine = started();
  std::vector<float> block(960);
  for (std::size_t i = 0; i < block.size(); i += 2) block[i] = 1.0f;  // left 1.0, right 0.0
  engine.write(block, 2);
  (void)stream()->pump(480);
  const auto played = stream()->played_i16();
  ASSERT_EQ(played.size(), 960u);
  for (std::size_t i = 0; i < played.size(); i += 2) {
    ASSERT_EQ(played[i], 32767);
    ASSERT_EQ(played[i + 1], 0);
  }
}

struct RingCase {
  const char* name;
  DeviceConfig config;
  std::size_t buffer_ms;
  std::size_t want_buffer_ms;
  std::size_t want_capacity;
  bool want_resampler;
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class EngineRing : public ::testing::TestWithParam<RingCase> {};

TEST_P(EngineRing, IsSizedByTheDeviceAndTheClampedBuffer) {
  const auto& c = GetParam();
  auto fake = std::make_shared<FakeBackend>();
  fake->set_devices({{"dev", "Device", c.config}});
  AudioEngine engine(std::make_shared<std::atomic<bool>>(false), fake);
  ASSERT_TRUE(engine.start("Device", c.buffer_ms));
  EXPECT_EQ(engine.buffer_ms(), c.want_buffer_ms);
  EXPECT_EQ(engine.ring_capacity(), c.want_capacity);
  EXPECT_EQ(engine.has_resampler(), c.want_resampler);
}

INSTANTIATE_TEST_SUITE_P(
    All, EngineRing,
    ::testing::Values(
        // Up to 400 ms the ring holds 400 ms, room above the drift step's 300 ms.
        RingCase{"Stereo48k300msHolds400", kStereo48, 300, 300, 38400, false},
        RingCase{"Stereo48k100msHolds400", kStereo48, 100, 100, 38400, false},
        RingCase{"Request50msRaisedTo100", kStereo48, 50, 100, 38400, false},
        RingCase{"Stereo48k600ms", kStereo48, 600, 600, 57600, false},
        RingCase{"Request5000msLoweredTo1200", kStereo48, 5000, 1200, 115200, false},
        RingCase{"Device44k1GetsAConverter", {44100, 2, SampleFormat::F32}, 300, 300, 35280, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, QueuedCountsDeviceSamplesAfterConversion) {
  auto& engine = started("Speakers");
  EXPECT_EQ(engine.sample_rate(), 44100u);
  // 100 ms at 48 kHz comes out as 100 ms at 44.1 kHz, less what the converter holds back.
  engine.write(std::vector<float>(9600, 0.1f), 2);
  EXPECT_NEAR(engine.queued(), 100.0, 0.1);
  EXPECT_EQ(AudioEngine(muted_, fake_).queued(), 0.0);
}

// What the processing chain reads for its drift step: the fill after each output
// callback, in both sample formats, never from the monitor, and 0 once closed.
TEST_F(EngineTest, DataCallbackPublishesTheRingFill) {
  fake_->set_devices({{"mic", "Sonvex Virtual Microphone", kStereo48},
                      {"mic16", "Sixteen Bit Mic", {44100, 2, SampleFormat::I16}},
                      {"speakers", "Speakers", kStereo48}});
  auto published = std::make_shared<std::atomic<double>>(-1.0);
  AudioEngine engine(muted_, fake_, published);
  ASSERT_TRUE(engine.start("Sonvex Virtual Microphone", 300));
  engine.set_monitoring(true);
  engine.write(std::vector<float>(9600, 0.1f), 2);
  (void)stream("speakers")->pump(480);
  EXPECT_EQ(published->load(), -1.0);
  (void)stream()->pump(480);
  EXPECT_DOUBLE_EQ(published->load(), 90.0);
  engine.write(std::vector<float>(960, 0.1f), 2);
  EXPECT_DOUBLE_EQ(published->load(), 90.0);  // the writer side publishes nothing itself
  engine.close();
  EXPECT_EQ(published->load(), 0.0);

  ASSERT_TRUE(engine.start("Sixteen Bit Mic", 300));
  engine.write(std::vector<float>(9600, 0.1f), 2);
  (void)stream("mic16")->pump(441);
  EXPECT_GT(published->load(), 80.0);
  EXPECT_EQ(published->load(), engine.queued());
}

TEST_F(EngineTest, MapsBlockChannelsToTheDevice) {
  fake_->set_devices({{"mono", "Mono", {48000, 1, SampleFormat::F32}}});
  auto& engine = started("Mono");
  engine.write(std::vector<float>{0.1f, 0.9f, 0.2f, 0.8f}, 2);
  EXPECT_THAT(stream("mono")->pump(2), ElementsAre(0.1f, 0.2f));
}

TEST_F(EngineTest, SoundEffectsRideOnTheVoiceAcrossBlocks) {
  auto& engine = started();
  engine.play_sound(std::vector<float>(600, 0.25f), 2.0f);
  engine.write(std::vector<float>(960, 0.1f), 2);
  engine.write(std::vector<float>(960, 0.1f), 2);
  const auto out = stream()->pump(960);
  EXPECT_FLOAT_EQ(out[0], 0.6f);
  EXPECT_FLOAT_EQ(out[2 * 599 + 1], 0.6f);
  EXPECT_FLOAT_EQ(out[2 * 600], 0.1f);
  EXPECT_TRUE(engine.mixer().empty());
}

TEST_F(EngineTest, UnsupportedFormatAndMissingDevicesFailStart) {
  fake_->set_devices({{"dev", "Device", {48000, 2, SampleFormat::Other}}});
  auto failed = engine_.start("Device", 300);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Unsupported sample format");
  EXPECT_FALSE(engine_.is_open());

  fake_->set_devices({});
  fake_->set_default(std::nullopt);
  failed = engine_.start(std::nullopt, 300);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No output device available");

  fake_->set_devices({{"dev", "Device", kStereo48}});
  fake_->set_build_error(DeviceError{DeviceErrorCode::Failed, "device busy"});
  failed = engine_.start("Device", 300);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "device busy");
}

TEST_F(EngineTest, StreamErrorsSetTheFlagAndLogOncePerClearing) {
  sonvex_log::ScopedCapture capture;
  auto& engine = started();
  stream()->fail("device unplugged");
  stream()->fail("device unplugged again");
  EXPECT_EQ(capture.matching("[Audio] output stream error: device unplugged").size(), 1u);
  EXPECT_EQ(capture.matching("again").size(), 0u);
  EXPECT_TRUE(engine.take_stream_failed());
  EXPECT_FALSE(engine.take_stream_failed());
  stream()->fail("third");
  EXPECT_EQ(capture.matching("[Audio] output stream error: third").size(), 1u);
}

TEST_F(EngineTest, CallbackCountFollowsTheOutputStreamOnly) {
  auto& engine = started();
  engine.set_monitoring(true);
  (void)stream()->pump(480);
  (void)stream()->pump(480);
  (void)stream("speakers")->pump(441);
  EXPECT_EQ(engine.callback_count(), 2u);
}

// Underrun episodes forced one batch at a time, and the target after each look.
struct LatencyCase {
  const char* name;
  std::size_t buffer_ms;
  std::vector<std::uint64_t> episodes;  // forced before each adapt_latency()
  std::vector<int> latency_ms;          // the target after it
};

const LatencyCase kLatencyCases[] = {
    {"EachEpisodeDoublesTheTarget", 300, {0, 1, 1, 1}, {30, 60, 120, 150}},
    {"BoundIsHalfTheBuffer", 300, {20, 0, 5}, {150, 150, 150}},
    {"AnOddBoundIsReachedExactly", 110, {1, 1, 1}, {55, 55, 55}},
    {"TheBufferIsClampedFirst", 50, {1, 5}, {50, 50}},
    {"SeveralEpisodesAtOnceCountEach", 1200, {2, 2, 1}, {120, 480, 600}},
};

class EngineLatency : public EngineTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(EngineLatency, GrowsAfterUnderrunsUpToItsBound) {
  const auto& c = GetParam();
  auto& engine = started("Sonvex Virtual Microphone", c.buffer_ms);
  EXPECT_EQ(engine.stream_latency(), FakeStream::kInitialLatency);
  for (std::size_t i = 0; i < c.episodes.size(); ++i) {
    SCOPED_TRACE(i);
    if (c.episodes[i] > 0) stream()->force_underruns(c.episodes[i]);
    engine.adapt_latency();
    EXPECT_EQ(engine.stream_latency().count(), c.latency_ms[i]);
    EXPECT_EQ(engine.added_latency(), engine.stream_latency() - FakeStream::kInitialLatency);
  }
}

INSTANTIATE_TEST_SUITE_P(All, EngineLatency, ::testing::ValuesIn(kLatencyCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(EngineTest, EachRaiseIsLoggedAndAReopenStartsAgainFromTheDevicesLatency) {
  sonvex_log::ScopedCapture capture;
  auto& engine = started();
  stream()->force_underruns(2);
  engine.adapt_latency();
  engine.adapt_latency();
  EXPECT_EQ(capture
                .matching("[Audio] Output underrun (2 so far); stream latency to be raised to "
                          "120 ms in the next pause")
                .size(),
            1u);
  // No voice yet: the change is made at once.
  EXPECT_EQ(capture.matching("[Audio] Output stream latency raised to 120 ms in a pause").size(),
            1u);
  EXPECT_EQ(capture.matching("Output underrun").size(), 1u);
  engine.close();
  EXPECT_EQ(engine.stream_latency().count(), 0);
  EXPECT_EQ(engine.added_latency().count(), 0);
  engine.adapt_latency();
  ASSERT_TRUE(engine.start("Sonvex Virtual Microphone", 300));
  EXPECT_EQ(engine.stream_latency(), FakeStream::kInitialLatency);
  stream()->force_underruns();
  engine.adapt_latency();
  EXPECT_EQ(engine.stream_latency().count(), 60);
}

// A raised latency that the machine then holds comes back down, half at a time, after
// 20 s of voice without an underrun, in a pause; to where the stream opened and no
// lower. Sound that never pauses gets the change after 3 s.
TEST_F(EngineTest, ARaisedLatencyComesBackDownAfterSteadyVoiceInAPause) {
  using namespace std::chrono_literals;
  auto& engine = started();
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  stream()->force_underruns(2);
  engine.adapt_latency(t0);  // no voice yet, so at once
  EXPECT_EQ(stream()->latency(), 120ms);
  const auto speak = [&] { engine.write(std::vector<float>(960, 0.25f), 2); };
  const auto pause = [&] {
    for (int i = 0; i < 6; ++i) engine.write(std::vector<float>(960, 0.0f), 2);
  };
  speak();
  engine.adapt_latency(t0 + 19s);
  EXPECT_FALSE(engine.latency_change_pending());
  engine.adapt_latency(t0 + 20s);
  EXPECT_TRUE(engine.latency_change_pending());
  EXPECT_EQ(stream()->latency(), 120ms) << "lowered inside a word";
  pause();
  engine.adapt_latency(t0 + 21s);
  EXPECT_EQ(stream()->latency(), 60ms);

  speak();
  engine.adapt_latency(t0 + 39s);
  EXPECT_EQ(stream()->latency(), 60ms);
  engine.adapt_latency(t0 + 40s);
  EXPECT_EQ(stream()->latency(), 60ms);
  engine.adapt_latency(t0 + 43s);
  EXPECT_EQ(stream()->latency(), FakeStream::kInitialLatency);
  engine.adapt_latency(t0 + 90s);
  EXPECT_FALSE(engine.latency_change_pending());
  EXPECT_EQ(stream()->latency(), FakeStream::kInitialLatency);
}

// A lowered latency that underruns again before the wait that led to it has passed once
// more was too low for this machine: each such failure doubles the voice's steady time
// the next lowering needs, so the holes do not come back every 20 s of a long call.
TEST_F(EngineTest, ALoweringTheMachineCannotHoldWaitsTwiceAsLongNextTime) {
  using namespace std::chrono_literals;
  auto& engine = started();
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto speak = [&] { engine.write(std::vector<float>(960, 0.25f), 2); };
  const auto pause = [&] {
    for (int i = 0; i < 6; ++i) engine.write(std::vector<float>(960, 0.0f), 2);
  };
  // Whether a lowering falls due at `at` (and is made in the pause after it).
  const auto lowered_by = [&](std::chrono::seconds at) {
    engine.adapt_latency(t0 + at);
    pause();
    engine.adapt_latency(t0 + at + 1s);
    const bool lowered = stream()->latency() == FakeStream::kInitialLatency;
    speak();
    return lowered;
  };
  // An underrun at `at`, its raise made in the pause after it.
  const auto underrun_at = [&](std::chrono::seconds at) {
    stream()->force_underruns();
    engine.adapt_latency(t0 + at);
    pause();
    engine.adapt_latency(t0 + at + 1s);
    speak();
  };
  underrun_at(0s);
  ASSERT_EQ(stream()->latency(), 60ms);
  EXPECT_TRUE(lowered_by(21s));  // the first wait: 20 s
  underrun_at(30s);              // 9 s after: the machine could not hold it
  ASSERT_EQ(stream()->latency(), 60ms);
  EXPECT_FALSE(lowered_by(52s)) << "lowered again after 20 s";
  EXPECT_TRUE(lowered_by(72s));  // 40 s
  underrun_at(80s);
  EXPECT_FALSE(lowered_by(152s));
  EXPECT_TRUE(lowered_by(162s));  // 80 s
  // Held for longer than its wait: a later underrun does not make the next wait longer.
  underrun_at(300s);
  EXPECT_FALSE(lowered_by(372s));
  EXPECT_TRUE(lowered_by(382s));
}

TEST_F(EngineTest, RestsPausedUntilAVoiceBlockResumesAtTheWorkingLatency) {
  auto& engine = started();
  stream()->force_underruns();
  engine.adapt_latency();  // working latency 60 ms
  engine.rest();
  EXPECT_TRUE(engine.resting());
  EXPECT_EQ(stream()->pauses(), 1u);
  EXPECT_TRUE(stream()->pump(1).empty());
  EXPECT_EQ(engine.stream_latency().count(), 60);
  EXPECT_EQ(engine.added_latency().count(), 30);
  // A hole in the rest's silence is not heard (the pause can make one), so neither an
  // underrun the owner looks at while resting nor one still unseen when the voice comes
  // back raises the working latency.
  stream()->force_underruns();
  engine.adapt_latency();
  stream()->force_underruns();
  EXPECT_EQ(stream()->resumes(), 0u);

  engine.write(std::vector<float>{0.25f, 0.25f}, 2);
  EXPECT_FALSE(engine.resting());
  engine.adapt_latency();
  EXPECT_EQ(stream()->latency().count(), 60);
  EXPECT_EQ(stream()->resumes(), 1u);
  EXPECT_THAT(stream()->pump(1), ElementsAre(0.25f, 0.25f));
  engine.write(std::vector<float>{0.5f, 0.5f}, 2);
  EXPECT_EQ(stream()->resumes(), 1u);
  EXPECT_EQ(stream()->pauses(), 1u);

  // Closed, nothing rests; a reopened stream starts awake.
  engine.rest();
  engine.close();
  EXPECT_FALSE(engine.resting());
  engine.rest();
  EXPECT_FALSE(engine.resting());
}

TEST_F(EngineTest, MonitoringOpensOneStreamAndSurvivesClose) {
  auto& engine = started();
  engine.set_monitoring(true);
  engine.set_monitoring(true);
  EXPECT_EQ(fake_->build_count(), 2u);  // output + one monitor
  ASSERT_TRUE(stream("speakers"));
  EXPECT_TRUE(engine.has_monitor_stream());

  // The monitor hears the voice without the sound effects, on the default device.
  engine.play_sound(std::vector<float>(480, 0.5f), 1.0f);
  engine.write(std::vector<float>(960, 0.1f), 2);
  const auto monitored = stream("speakers")->pump(400);
  EXPECT_NEAR(monitored[400], 0.1f, 1e-3);

  engine.close();
  EXPECT_TRUE(stream("speakers")->is_closed());
  EXPECT_TRUE(engine.monitoring());
  ASSERT_TRUE(engine.start("Sonvex Virtual Microphone", 300));
  EXPECT_TRUE(engine.has_monitor_stream());
  EXPECT_EQ(fake_->build_count(), 4u);
}

TEST_F(EngineTest, ReopenKeepsToTheVirtualMicrophone) {
  auto& engine = started(std::nullopt);
  ASSERT_TRUE(engine.opened_device());
  EXPECT_EQ(engine.opened_device()->device.id, "mic");
  engine.close();

  // While the microphone is gone a reopen fails rather than playing on the speakers.
  fake_->set_devices({{"speakers", "Speakers", kStereo48}});
  auto reopened = engine.start(std::nullopt, 300, OpenMode::Reopen);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().code, EngineErrorCode::DeviceNotAvailable);
  EXPECT_EQ(reopened.error().message, "Output device 'Sonvex Virtual Microphone' is not available");

  fake_->set_devices(
      {{"speakers", "Speakers", kStereo48}, {"mic", "Sonvex Virtual Microphone", kStereo48}});
  ASSERT_TRUE(engine.start(std::nullopt, 300, OpenMode::Reopen));
  EXPECT_EQ(engine.opened_device()->device.id, "mic");
}

TEST_F(EngineTest, ReopenAfterADefaultFallbackChoosesAfresh) {
  fake_->set_devices({{"speakers", "Speakers", kStereo48}});
  auto& engine = started(std::nullopt);
  EXPECT_FALSE(engine.opened_device()->is_virtual_mic);
  engine.close();
  fake_->set_devices({{"headset", "Headset", kStereo48}});
  fake_->set_default("headset");
  ASSERT_TRUE(engine.start(std::nullopt, 300, OpenMode::Reopen));
  EXPECT_EQ(engine.opened_device()->device.id, "headset");
}

TEST_F(EngineTest, AStartThatFailsAtAnyStepQueuesNothing) {
  const struct {
    const char* name;
    std::function<void(FakeBackend&)> arrange;
  } steps[] = {
      {"UnsupportedFormat",
       [](FakeBackend& f) {
         f.set_devices({{"mic", "Mic", {48000, 2, SampleFormat::Other}}});
       }},
      {"StreamNotBuilt",
       [](FakeBackend& f) {
         f.set_build_error(DeviceError{DeviceErrorCode::Failed, "busy"});
       }},
      {"StreamDoesNotPlay",
       [](FakeBackend& f) {
         f.set_play_error(DeviceError{DeviceErrorCode::Failed, "no"});
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto fake = std::make_shared<FakeBackend>();
    fake->set_devices({{"mic", "Mic", kStereo48}});
    step.arrange(*fake);
    AudioEngine engine(muted_, fake);
    ASSERT_FALSE(engine.start("Mic", 300));
    engine.write(std::vector<float>(960, 0.1f), 2);
    EXPECT_FALSE(engine.is_open());
    EXPECT_EQ(engine.queued(), 0.0);
  }
}

// --- the voice lane: blocks queued by the audio thread past the owner ------------------

struct LaneCase {
  const char* name;
  std::function<void(AudioEngine&, std::atomic<bool>& muted)> arrange;
  bool open;
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

const LaneCase kLaneCases[] = {
    {"plain_stream", [](AudioEngine&, std::atomic<bool>&) {}, true},
    {"before_any_start",
     [](AudioEngine& e, std::atomic<bool>&) {
       e.close();
       ASSERT_FALSE(e.is_open());
     },
     false},
    {"sound_effect_queued",
     [](AudioEngine& e, std::atomic<bool>&) { e.play_sound(std::vector<float>(480, 0.5f), 1.0f); },
     false},
    {"monitoring", [](AudioEngine& e, std::atomic<bool>&) { e.set_monitoring(true); }, false},
    {"resting", [](AudioEngine& e, std::atomic<bool>&) { e.rest(); }, false},
    {"device_needs_a_converter",
     [](AudioEngine& e, std::atomic<bool>&) {
       e.close();
       ASSERT_TRUE(e.start("Speakers", 300));
     },
     false},
    {"muted", [](AudioEngine&, std::atomic<bool>& muted) { muted.store(true); }, false},
};

class EngineLane : public EngineTest, public ::testing::WithParamInterface<LaneCase> {};

// Open, the writer's mono block lands in the ring as stereo and the fill is published
// at once; shut, the block is handed to the owner and nothing reaches the ring.
TEST_P(EngineLane, QueuesPastTheOwnerOnlyWhileTheVoiceNeedsNothingOfIt) {
  auto published = std::make_shared<std::atomic<double>>(-1.0);
  AudioEngine engine(muted_, fake_, published);
  ASSERT_TRUE(engine.start("Sonvex Virtual Microphone", 300));
  GetParam().arrange(engine, *muted_);

  auto& lane = *engine.voice_lane();
  int handed = 0;
  const std::vector<float> block(480, 0.25f);
  EXPECT_TRUE(lane.write_or_hand_over(block, 1, [&] { return ++handed, true; }));
  if (GetParam().open) {
    EXPECT_EQ(handed, 0);
    EXPECT_EQ(lane.direct_blocks(), 1u);
    EXPECT_EQ(engine.queued(), 10.0);
    EXPECT_EQ(published->load(), 10.0);
    EXPECT_THAT(stream()->pump(1), ElementsAre(0.25f, 0.25f));
  } else {
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(lane.direct_blocks(), 0u);
    EXPECT_EQ(engine.queued(), 0.0);
    EXPECT_FALSE(lane.is_open());
  }
  // A hand-over that cannot be posted (the owner is gone) reports the block lost.
  engine.close();
  EXPECT_FALSE(lane.write_or_hand_over(block, 1, [] { return false; }));
}

INSTANTIATE_TEST_SUITE_P(All, EngineLane, ::testing::ValuesIn(kLaneCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A block handed over keeps the lane shut, even once the reason is gone, until the owner
// has written it: no later block overtakes it. The lane opens again after a sound
// effect has played out.
TEST_F(EngineTest, AHandedOverBlockIsNeverOvertaken) {
  auto& engine = started();
  auto& lane = *engine.voice_lane();
  std::vector<std::vector<float>> owner_queue;
  const auto write = [&](float value) {
    const std::vector<float> block(2, value);
    return lane.write_or_hand_over(block, 2, [&] { return owner_queue.push_back(block), true; });
  };
  muted_->store(true);
  ASSERT_TRUE(write(0.1f));  // handed over: muted
  muted_->store(false);
  ASSERT_TRUE(write(0.2f));  // handed over: the first is still on its way
  EXPECT_EQ(owner_queue.size(), 2u);
  engine.write_handed(owner_queue[0], 2);
  EXPECT_FALSE(lane.is_open());
  engine.write_handed(owner_queue[1], 2);
  EXPECT_TRUE(lane.is_open());
  ASSERT_TRUE(write(0.3f));  // straight into the ring
  EXPECT_EQ(owner_queue.size(), 2u);

  engine.play_sound(std::vector<float>(1, 0.5f), 1.0f);
  ASSERT_TRUE(write(0.4f));  // handed over: the effect rides on it
  ASSERT_EQ(owner_queue.size(), 3u);
  engine.write_handed(owner_queue[2], 2);
  EXPECT_TRUE(engine.mixer().empty());
  EXPECT_TRUE(lane.is_open());
  ASSERT_TRUE(write(0.5f));
  EXPECT_THAT(stream()->pump(5), ElementsAre(0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, FloatEq(0.9f),
                                             FloatEq(0.9f), 0.5f, 0.5f));
}

// The owner decides to rest on the count it last saw; a block the writer queued since
// then wins, so no voice waits behind the pause.
TEST_F(EngineTest, ABlockQueuedSinceTheLastLookCallsTheRestOff) {
  auto& engine = started();
  auto& lane = *engine.voice_lane();
  const auto seen = lane.direct_blocks();
  ASSERT_TRUE(lane.write_or_hand_over(std::vector<float>(2, 0.25f), 2, [] { return false; }));
  EXPECT_FALSE(engine.rest_if_quiet(seen));
  EXPECT_FALSE(engine.resting());
  EXPECT_TRUE(lane.is_open());
  EXPECT_TRUE(engine.rest_if_quiet(lane.direct_blocks()));
  EXPECT_TRUE(engine.resting());
  EXPECT_FALSE(lane.is_open());
}

// The writer on its own thread, the owner on another switching the monitor on and off
// and writing what is handed to it: every block reaches the ring once, in order.
TEST_F(EngineTest, ALaneWriterAndABusyOwnerKeepEveryBlockInOrder) {
  auto& engine = started("Sonvex Virtual Microphone", 1200);
  auto lane = engine.voice_lane();
  constexpr int kBlocks = 3000;
  // The ring holds 1.2 s of one-frame blocks, far more than this.
  constexpr int kMostBlocks = 20000;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::vector<float>> handed;  // guarded by mutex
  bool done = false;                      // guarded by mutex
  std::atomic<bool> handed_any{false};
  int written = 0;
  std::thread writer([&] {
    // Past kBlocks the writer goes on, paced, until blocks have gone both ways: on a
    // loaded machine the owner may not get a turn before the first 3000 are written.
    while (written < kBlocks ||
           ((lane->direct_blocks() == 0 || !handed_any) && written < kMostBlocks)) {
      if (written >= kBlocks) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const std::vector<float> block{static_cast<float>(++written)};
      (void)lane->write_or_hand_over(block, 1, [&] {
        std::lock_guard lock(mutex);
        handed.push_back(block);
        handed_any = true;
        arrived.notify_one();
        return true;
      });
    }
    std::lock_guard lock(mutex);
    done = true;
    arrived.notify_one();
  });
  for (int turn = 0;; ++turn) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::milliseconds(1), [&] { return !handed.empty() || done; });
    if (handed.empty() && done) break;
    std::deque<std::vector<float>> taken;
    taken.swap(handed);
    lock.unlock();
    for (auto& block : taken) engine.write_handed(block, 1);
    engine.set_monitoring(turn % 2 == 0);
  }
  writer.join();
  const auto out = stream()->pump(static_cast<std::size_t>(written));
  ASSERT_EQ(out.size(), 2u * static_cast<std::size_t>(written));
  for (int i = 0; i < written; ++i) {
    ASSERT_EQ(out[2 * i], static_cast<float>(i + 1)) << "frame " << i;
  }
  EXPECT_GT(lane->direct_blocks(), 0u);
  EXPECT_TRUE(handed_any);
}

TEST(OutputCallbacksRealtime, ThousandCallbacksAllocateNothing) {
  auto [producer, consumer] = make_ring(ring_capacity(48000, 300, 2));
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  OutputCallbacks callbacks(std::move(consumer), muted, count, failed, "output");
  std::vector<float> block(960, 0.25f);
  std::vector<float> out_f32(960);
  std::vector<std::int16_t> out_i16(960);

  sonvex_audio::testing::AllocationCounter allocations;
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 != 2) (void)producer.push(block);  // every third callback underruns
    muted->store(i % 100 == 50);                 // and now and then the microphone is muted
    if (i % 2 == 0) {
      callbacks.fill(std::span<float>(out_f32));
    } else {
      callbacks.fill(std::span<std::int16_t>(out_i16));
    }
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(count->load(), 1000u);
}

// --- device choice --------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  std::vector<FakeDevice> devices;
  std::optional<std::string> default_id;
  std::optional<std::string> requested;
  std::optional<std::string> want_id;  // none: no device at all
  std::vector<std::string> want_logs;
  bool enumeration_fails = false;
};

FakeDevice dev(std::string id, std::optional<std::string> name) {
  return FakeDevice{std::move(id), std::move(name), kStereo48};
}

const ChoiceCase kChoices[] = {
    {"SpeakersRequestTakesTheSteamMicrophone",
     {dev("spk", "Steam Streaming Speakers"), dev("mic", "Steam Streaming Microphone")},
     "spk",
     "STEAM streaming SPEAKERS",
     "mic",
     {"[Audio] 'STEAM streaming SPEAKERS' is Valve's playback/loopback endpoint, not the virtual "
      "microphone. Falling back to 'Steam Streaming Microphone'."}},
    {"SpeakersRequestNeverTakesTheSpeakers",
     {dev("spk", "Steam Streaming Speakers"), dev("def", "Built-in")},
     "def",
     "Steam Streaming Speakers",
     "def",
     {"Valve's playback/loopback endpoint",
      "Could not find exact device: Steam Streaming Speakers, falling back to default."}},
    {"NameDifferingInCaseIsNotFound",
     {dev("sonvex_mic", "Sonvex Virtual Microphone"), dev("def", "Speakers")},
     "def",
     "sonvex virtual microphone",
     "def",
     {"Could not find exact device: sonvex virtual microphone, falling back to default."}},
    {"ExactNameWins",
     {dev("def", "Speakers"), dev("a", "My Mic"), dev("b", "My Mic")},
     "def",
     "My Mic",
     "a",
     {}},
    {"SinkNameIsAcceptedToo",
     {dev("def", "Speakers"), dev("sonvex_mic", "Sonvex Virtual Microphone")},
     "def",
     "sonvex_mic",
     "sonvex_mic",
     {}},
    {"UnreadableNamesAreSkipped",
     {dev("x", std::nullopt), dev("def", "Speakers")},
     "def",
     std::nullopt,
     "def",
     {std::string(kNoVirtualMicrophone)}},
    {"SteamBeatsCableWhateverTheOrder",
     {dev("cable", "CABLE Input (VB-Audio Virtual Cable)"),
      dev("steam", "Steam Streaming Microphone")},
     "cable",
     std::nullopt,
     "steam",
     {}},
    {"LastCableWins",
     {dev("a", "CABLE Input (VB-Audio Virtual Cable)"), dev("b", "VB-Audio Point")},
     std::nullopt,
     std::nullopt,
     "b",
     {}},
    {"CableOutputIsNoCable",
     {dev("out", "Cable Output"), dev("def", "Speakers")},
     "def",
     std::nullopt,
     "def",
     {std::string(kNoVirtualMicrophone)}},
    {"CableBeatsSonvex",
     {dev("sonvex", "Sonvex Virtual Microphone"), dev("cable", "CABLE Input")},
     "sonvex",
     std::nullopt,
     "cable",
     {}},
    {"SonvexBeatsTheDefault",
     {dev("def", "Speakers"), dev("s1", "Sonvex Virtual Microphone"), dev("s2", "sonvex second")},
     "def",
     std::nullopt,
     "s1",
     {}},
    {"FailedEnumerationFallsBackToTheDefault",
     {dev("def", "Speakers")},
     "def",
     std::nullopt,
     "def",
     {std::string(kSoundServerSilent)},
     true},
    // A server that has not started yet is named as such, not as a missing microphone
    // or a misspelt name.
    {"ASilentServerIsNamed",
     {},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {std::string(kSoundServerSilent)},
     true},
    {"ASilentServerIsNamedForANamedDevice",
     {},
     std::nullopt,
     "Sonvex Virtual Microphone",
     std::nullopt,
     {std::string(kSoundServerSilent)},
     true},
    {"NothingAtAll",
     {},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {std::string(kNoVirtualMicrophone)}},
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class DeviceChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DeviceChoiceTest, FollowsTheNameRules) {
  const auto& c = GetParam();
  sonvex_log::ScopedCapture capture;
  FakeBackend fake;
  fake.set_devices(c.devices);
  fake.set_default(c.default_id);
  if (c.enumeration_fails) fake.set_enumeration_error(DeviceError{DeviceErrorCode::Failed, "x"});
  const auto choice = choose_output_device(fake, c.requested);
  if (!c.want_id) {
    EXPECT_FALSE(choice);
  } else {
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->device.id, *c.want_id);
    // In these rows a fallback is exactly the default device taken without being named.
    EXPECT_EQ(choice->is_virtual_mic, *c.want_id != c.default_id || c.requested == c.want_id);
  }
  for (const auto& line : c.want_logs) EXPECT_EQ(capture.matching(line).size(), 1u) << line;
  if (c.want_logs.empty()) {
    EXPECT_TRUE(capture.records().empty());
  }
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "sonvex_audio::engine");
}

INSTANTIATE_TEST_SUITE_P(All, DeviceChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return std::string(info.param.name); });

// The echo canceller listens to what the user hears, never to what Sonvex plays into.
TEST(EchoReferenceDevice, IsTheHeardDeviceNeverAVirtualMicrophone) {
  const Device speakers{"speakers", "Speakers"};
  const Device sonvex{"sonvex_mic", "Sonvex Virtual Microphone"};
  const Device cable{"cable", "CABLE Input (VB-Audio Virtual Cable)"};
  const Device headset{"usb", "USB Headset"};
  struct Case {
    const char* name;
    std::vector<Device> devices;
    std::optional<std::string> default_id;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the default when it is heard", {sonvex, speakers, headset}, "usb", "usb"},
      {"not the default when Sonvex plays there", {sonvex, speakers}, "sonvex_mic", "speakers"},
      {"nor a cable", {cable, sonvex, headset}, "cable", "usb"},
      {"no default", {sonvex, speakers}, std::nullopt, "speakers"},
      {"only virtual microphones", {sonvex, cable}, "sonvex_mic", std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = choose_reference_device(c.devices, c.default_id);
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace sonvex_audio::engine
