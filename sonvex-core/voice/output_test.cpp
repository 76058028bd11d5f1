#include "sonvex-core/voice/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>

#include "sonvex-audio/dsp/audio_dsp.hpp"
#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-audio/engine/pulse_admin.hpp"
#include "sonvex-audio/engine/pulse_backend.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::voice {
namespace {

using namespace std::chrono_literals;
using sonvex_audio::engine::AudioEngine;
using sonvex_audio::engine::DeviceConfig;
using sonvex_audio::engine::DeviceError;
using sonvex_audio::engine::DeviceErrorCode;
using sonvex_audio::engine::FakeBackend;
using sonvex_audio::engine::SampleFormat;
using ::testing::ElementsAre;

constexpr DeviceConfig kStereo48{48000, 2, SampleFormat::F32};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<FakeBackend> make_fake() {
  auto fake = std::make_shared<FakeBackend>();
  fake->set_devices({{"mic", "Sonvex Virtual Microphone", kStereo48},
                     {"other", "Other Device", kStereo48},
                     {"speakers", "Speakers", kStereo48}});
  fake->set_default("speakers");
  return fake;
}

// An open command at 300 ms, as a server start sends it; its answer.
bool open_on(OutputLoop& loop, std::optional<std::string> device, OutputClock::time_point now) {
  std::promise<bool> reply;
  auto answer = reply.get_future();
  EXPECT_TRUE(loop.on_command(output_command::Open{std::move(device), 300, std::move(reply)}, now));
  return answer.get();
}

// A loop over a sound system with only the speakers, before any microphone is made.
struct SpeakersOnly {
  SpeakersOnly(std::shared_ptr<std::atomic<double>> queued,
               std::shared_ptr<std::atomic<std::int64_t>> added)
      : loop{std::make_unique<AudioEngine>(std::make_shared<std::atomic<bool>>(false), fake),
             std::move(queued), std::move(added), opened} {}
  static std::shared_ptr<FakeBackend> speakers() {
    auto fake = std::make_shared<FakeBackend>();
    fake->set_devices({{"speakers", "Speakers", kStereo48}});
    fake->set_default("speakers");
    return fake;
  }
  std::shared_ptr<FakeBackend> fake = speakers();
  std::shared_ptr<session::OpenedOutputCell> opened = std::make_shared<session::OpenedOutputCell>();
  OutputLoop loop;
};

// The loop's rules on a manual clock: no thread, no waiting.
class OutputLoopTest : public ::testing::Test {
 protected:
  bool open(std::optional<std::string> device, OutputClock::time_point now) {
    return open_on(loop_, std::move(device), now);
  }
  std::shared_ptr<sonvex_audio::engine::FakeStream> stream() const { return fake_->last_stream(); }
  std::size_t logged(std::string_view text) { return log_.matching(text).size(); }

  sonvex_log::ScopedCapture log_;
  std::shared_ptr<FakeBackend> fake_ = make_fake();
  std::shared_ptr<std::atomic<double>> queued_ = std::make_shared<std::atomic<double>>(0.0);
  std::shared_ptr<std::atomic<std::int64_t>> added_ =
      std::make_shared<std::atomic<std::int64_t>>(-1);
  std::shared_ptr<session::OpenedOutputCell> opened_ =
      std::make_shared<session::OpenedOutputCell>();
  std::shared_ptr<session::DropCounts> drops_ = std::make_shared<session::DropCounts>();
  OutputLoop loop_{std::make_unique<AudioEngine>(std::make_shared<std::atomic<bool>>(false), fake_),
                   queued_, added_, opened_, drops_};
  const OutputClock::time_point t0_ = OutputClock::time_point{} + 1h;
};

TEST_F(OutputLoopTest, OpenWhileOpenAnswersTrueWithoutRestarting) {
  ASSERT_TRUE(open("Sonvex Virtual Microphone", t0_));
  EXPECT_EQ(logged("[Audio] Output device opened"), 1u);
  EXPECT_TRUE(open("Other Device", t0_ + 1s));
  EXPECT_EQ(fake_->build_count(), 1u);
  EXPECT_EQ(stream()->device().id, "mic");
  EXPECT_TRUE(stream()->is_playing());
}

// The speakers stand in until a virtual microphone exists; the next open (a server start)
// moves to one made meanwhile, and stays put while none is.
TEST_F(OutputLoopTest, AnOpenOnTheFallbackMovesToAMicrophoneMadeSince) {
  struct Case {
    const char* name;
    bool mic_made;
    const char* device;
    std::size_t builds;
    bool is_virtual;
  };
  const Case cases[] = {
      {"a microphone was made", true, "mic", 2, true},
      {"none was made", false, "speakers", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakersOnly rig(queued_, added_);
    auto& [fake, opened, loop] = rig;
    ASSERT_TRUE(open_on(loop, std::nullopt, t0_));
    ASSERT_EQ(fake->last_stream()->device().id, "speakers");
    if (c.mic_made) {
      fake->set_devices(
          {{"speakers", "Speakers", kStereo48}, {"mic", "Sonvex Virtual Microphone", kStereo48}});
    }
    EXPECT_TRUE(open_on(loop, std::nullopt, t0_ + 1s));
    EXPECT_EQ(fake->last_stream()->device().id, c.device);
    EXPECT_TRUE(fake->last_stream()->is_playing());
    EXPECT_EQ(fake->build_count(), c.builds);
    ASSERT_TRUE(opened->get());
    EXPECT_EQ(opened->get()->is_virtual_mic, c.is_virtual);
  }
}

// A stream on the fallback moves by itself, while it plays, once what it was asked for
// exists (a virtual microphone made from the guide or by hand, the named device plugged
// in); a device the user named and got stays put.
TEST_F(OutputLoopTest, AStreamOnTheFallbackMovesToTheWantedDeviceOnceItExists) {
  struct Case {
    const char* name;
    std::optional<std::string> request;
    bool appears;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"a microphone made while playing", std::nullopt, true, "speakers", "mic"},
      {"no microphone made", std::nullopt, false, "speakers", "speakers"},
      {"the named device plugged in", "Other Device", true, "speakers", "other"},
      {"a named device that was there", "Speakers", true, "speakers", "speakers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakersOnly rig(queued_, added_);
    auto& [fake, opened, loop] = rig;
    ASSERT_TRUE(open_on(loop, c.request, t0_));
    ASSERT_EQ(fake->last_stream()->device().id, c.first);
    if (c.appears) {
      fake->set_devices({{"speakers", "Speakers", kStereo48},
                         {"mic", "Sonvex Virtual Microphone", kStereo48},
                         {"other", "Other Device", kStereo48}});
    }
    // The stream keeps calling back meanwhile; the move comes within the look interval.
    for (auto t = t0_ + 500ms; t <= t0_ + OutputLoop::kDeviceLook + 500ms; t += 500ms) {
      (void)fake->last_stream()->pump(480);
      loop.on_timeout(t);
    }
    EXPECT_EQ(fake->last_stream()->device().id, c.last);
    EXPECT_EQ(fake->build_count(), std::string_view(c.first) == c.last ? 1u : 2u);
    ASSERT_TRUE(opened->get());
    EXPECT_EQ(opened->get()->is_virtual_mic, c.request || std::string_view(c.last) == "mic");
  }
}

TEST_F(OutputLoopTest, AStallIsMoreThanTwoSecondsWithoutCallbacks) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  (void)stream()->pump(480);
  loop_.on_timeout(t0_ + 1s);  // the count moved: watched from here
  // Voice keeps the stream from resting (a resting stream is paused, not stalled).
  EXPECT_TRUE(
      loop_.on_command(output_command::Samples{std::vector<float>(960, 0.1f), 2}, t0_ + 2500ms));
  loop_.on_timeout(t0_ + 3s);  // exactly 2 s unchanged
  EXPECT_TRUE(loop_.engine()->is_open());
  loop_.on_timeout(t0_ + 3s + 1ns);
  EXPECT_EQ(logged("[Audio] Output stream stopped calling back, closing it and retrying"), 1u);
  EXPECT_FALSE(loop_.engine()->is_open());
  EXPECT_EQ(loop_.reopen_at(), t0_ + 4s + 1ns);
}

TEST_F(OutputLoopTest, AClockGoingBackwardsIsNoStall) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  loop_.on_timeout(t0_ - 10s);
  EXPECT_TRUE(loop_.engine()->is_open());
}

TEST_F(OutputLoopTest, ErrorAndStallAtOnceLogOnlyTheStall) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  stream()->fail("device gone");
  loop_.on_timeout(t0_ + 2500ms);
  EXPECT_EQ(logged("stopped calling back"), 1u);
  EXPECT_EQ(logged("[Audio] Output stream failed"), 0u);
}

TEST_F(OutputLoopTest, AFailedStreamIsReopenedAfterOneSecond) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  (void)stream()->pump(480);
  stream()->fail("device gone");
  loop_.on_timeout(t0_ + 500ms);
  EXPECT_EQ(logged("[Audio] Output stream failed, closing it and retrying"), 1u);
  EXPECT_TRUE(stream()->is_closed());

  loop_.on_timeout(t0_ + 1499ms);
  EXPECT_FALSE(loop_.engine()->is_open());
  loop_.on_timeout(t0_ + 1500ms);
  EXPECT_EQ(logged("[Audio] Output device reopened"), 1u);
  // A quiet console shows warnings only: the recovery is told as loud as the failure.
  for (const auto& record : log_.matching("[Audio] Output device reopened")) {
    EXPECT_EQ(record.level, sonvex_log::Level::Warn);
  }
  EXPECT_EQ(fake_->build_count(), 2u);
  EXPECT_EQ(stream()->device().id, "mic");
  EXPECT_FALSE(loop_.reopen_at());
}

TEST_F(OutputLoopTest, FailedReopensBackOffUpToThirtySeconds) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  stream()->fail("device gone");
  fake_->set_build_error(DeviceError{DeviceErrorCode::Failed, "still gone"});
  auto now = t0_ + 100ms;
  loop_.on_timeout(now);
  for (int attempt = 0; attempt < 7; ++attempt) {
    ASSERT_TRUE(loop_.reopen_at());
    now = *loop_.reopen_at();
    loop_.on_timeout(now);
  }
  std::vector<std::string> delays;
  constexpr std::string_view kPrefix = "[Audio] Reopen failed, next attempt in ";
  for (const auto& r : log_.matching(kPrefix)) {
    EXPECT_EQ(r.level, sonvex_log::Level::Debug);
    delays.push_back(r.message.substr(kPrefix.size(), r.message.find(':') - kPrefix.size()));
  }
  EXPECT_THAT(delays, ElementsAre("2s", "4s", "8s", "16s", "30s", "30s", "30s"));
  EXPECT_EQ(log_.matching("next attempt in 2s: still gone").size(), 1u);

  fake_->set_build_error(std::nullopt);
  loop_.on_timeout(*loop_.reopen_at());
  EXPECT_TRUE(loop_.engine()->is_open());
  EXPECT_EQ(loop_.backoff(), 30s);  // kept until the next failure or Open
}

TEST_F(OutputLoopTest, AFailedOpenLeavesTheScheduledReopenToTheLastGoodDevice) {
  ASSERT_TRUE(open("Sonvex Virtual Microphone", t0_));
  stream()->fail("device gone");
  loop_.on_timeout(t0_ + 100ms);
  const auto due = loop_.reopen_at();
  ASSERT_TRUE(due);

  fake_->set_build_error(DeviceError{DeviceErrorCode::Failed, "busy"});
  EXPECT_FALSE(open("Other Device", t0_ + 200ms));
  EXPECT_EQ(logged("[Audio] Failed to open output device: busy"), 1u);
  EXPECT_EQ(loop_.reopen_at(), due);
  EXPECT_EQ(loop_.last_open()->device, "Sonvex Virtual Microphone");

  fake_->set_build_error(std::nullopt);
  loop_.on_timeout(*due);
  EXPECT_EQ(stream()->device().id, "mic");
}

// A sound server that is not up yet when the server starts: the first open fails, and the
// loop keeps trying it like a reopen until the device comes.
TEST_F(OutputLoopTest, AFailedFirstOpenIsRetriedLikeAReopen) {
  fake_->set_build_error(DeviceError{DeviceErrorCode::ServerUnavailable, "no server"});
  EXPECT_FALSE(open(std::nullopt, t0_));
  EXPECT_EQ(logged("[Audio] Failed to open output device: no server"), 1u);
  EXPECT_EQ(logged("[Audio] Retrying the output device in the background until it opens"), 1u);
  ASSERT_TRUE(loop_.reopen_at());
  EXPECT_EQ(*loop_.reopen_at(), t0_ + 1s);
  loop_.on_timeout(*loop_.reopen_at());
  EXPECT_EQ(*loop_.reopen_at(), t0_ + 1s + 2s);  // backs off as a reopen does
  EXPECT_FALSE(opened_->get());

  fake_->set_build_error(std::nullopt);
  const auto opened_at = *loop_.reopen_at();
  loop_.on_timeout(opened_at);
  ASSERT_TRUE(loop_.engine()->is_open());
  EXPECT_EQ(logged("[Audio] Output device reopened"), 1u);
  EXPECT_EQ(stream()->device().id, "mic");
  EXPECT_EQ(opened_->get(), (session::OpenedOutput{"Sonvex Virtual Microphone", true}));

  stream()->fail("device gone");
  loop_.on_timeout(opened_at + 100ms);
  EXPECT_FALSE(opened_->get());  // nothing plays while the stream is closed
}

TEST_F(OutputLoopTest, AVanishedMicrophoneIsWaitedForNotReplacedByTheSpeakers) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  fake_->set_devices({{"speakers", "Speakers", kStereo48}});
  stream()->fail("device gone");
  loop_.on_timeout(t0_ + 100ms);
  loop_.on_timeout(*loop_.reopen_at());
  EXPECT_EQ(log_.matching("[Audio] Reopen failed, next attempt in 2s: Output device 'Sonvex "
                          "Virtual Microphone' is not available")
                .size(),
            1u);
  fake_->set_devices(
      {{"speakers", "Speakers", kStereo48}, {"mic", "Sonvex Virtual Microphone", kStereo48}});
  loop_.on_timeout(*loop_.reopen_at());
  EXPECT_EQ(stream()->device().id, "mic");
  EXPECT_EQ(fake_->build_count(), 2u);
}

TEST_F(OutputLoopTest, PublishesQueuedMillisecondsAndEndsOnStop) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  EXPECT_TRUE(loop_.on_command(output_command::Samples{std::vector<float>(9600, 0.1f), 2}, t0_));
  loop_.on_timeout(t0_ + 10ms);
  EXPECT_DOUBLE_EQ(queued_->load(), 100.0);

  EXPECT_FALSE(loop_.on_command(output_command::Stop{}, t0_ + 20ms));
  EXPECT_EQ(queued_->load(), 0.0);
  EXPECT_TRUE(stream()->is_closed());
  EXPECT_EQ(loop_.engine(), nullptr);
}

TEST_F(OutputLoopTest, UnderrunsGrowTheLatencyAtTheNextWakeAndPublishTheAddition) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  loop_.on_timeout(t0_ + 10ms);
  EXPECT_EQ(added_->load(), 0);
  stream()->force_underruns(2);
  EXPECT_TRUE(loop_.on_command(output_command::Samples{std::vector<float>(960, 0.1f), 2}, t0_));
  EXPECT_EQ(stream()->latency(), 120ms);
  EXPECT_EQ(added_->load(), 90);
  EXPECT_FALSE(loop_.on_command(output_command::Stop{}, t0_ + 20ms));
  EXPECT_EQ(added_->load(), 0);
}

// An underrun the latency can still grow for is answered; one that finds the latency at
// its ceiling is voice lost for good, counted as a drop.
TEST_F(OutputLoopTest, UnderrunsAtTheLatencyCeilingCountAsDrops) {
  using session::DropReason;
  ASSERT_TRUE(open(std::nullopt, t0_));
  stream()->force_underruns(1);
  loop_.on_timeout(t0_ + 10ms);
  EXPECT_EQ(drops_->totals()[DropReason::UnderrunAtCeiling], 0u);
  stream()->force_underruns(40);
  loop_.on_timeout(t0_ + 20ms);
  const auto at_ceiling = drops_->totals()[DropReason::UnderrunAtCeiling];
  EXPECT_GT(at_ceiling, 0u);
  EXPECT_LT(at_ceiling, 40u);
  stream()->force_underruns(3);
  loop_.on_timeout(t0_ + 30ms);
  EXPECT_EQ(drops_->totals()[DropReason::UnderrunAtCeiling], at_ceiling + 3);
  EXPECT_EQ(drops_->totals().total(), at_ceiling + 3);
}

TEST_F(OutputLoopTest, TwoSecondsWithoutAVoiceBlockPutTheStreamToRestAndTheNextBlockWakesIt) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  const auto block = [] { return output_command::Samples{std::vector<float>(960, 0.1f), 2}; };
  // The stream keeps calling back throughout, so no wake-up sees a stall.
  const auto at = [&](auto offset) {
    (void)stream()->pump(48);
    return t0_ + offset;
  };
  loop_.on_timeout(at(1999ms));
  EXPECT_FALSE(loop_.engine()->resting());
  loop_.on_timeout(at(2s));
  EXPECT_TRUE(loop_.engine()->resting());
  EXPECT_EQ(stream()->pauses(), 1u);
  EXPECT_EQ(added_->load(), 0);

  // The paused stream calls back no more, which is no stall however long the rest.
  loop_.on_timeout(at(3s));
  loop_.on_timeout(at(9s));
  // A block long after the last one plays at the working latency, without resting first.
  EXPECT_TRUE(loop_.on_command(block(), at(10s)));
  EXPECT_FALSE(loop_.engine()->resting());
  EXPECT_EQ(stream()->latency(), sonvex_audio::engine::FakeStream::kInitialLatency);
  EXPECT_EQ(stream()->resumes(), 1u);
  EXPECT_TRUE(loop_.on_command(block(), at(11s)));
  loop_.on_timeout(at(12s));
  EXPECT_FALSE(loop_.engine()->resting());
  EXPECT_EQ(stream()->resumes(), 1u);
  loop_.on_timeout(at(13s));
  EXPECT_TRUE(loop_.engine()->resting());
  EXPECT_EQ(fake_->build_count(), 1u);
}

// Blocks the audio thread queues through the voice lane never wake the thread; the
// first wake-up that sees them counts them as voice, so the stream rests only two
// seconds after the last of them, and the block after a rest comes by the thread.
TEST_F(OutputLoopTest, BlocksQueuedThroughTheLaneCountAsVoiceForTheRest) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  auto& lane = *loop_.engine()->voice_lane();
  int handed = 0;
  const auto write = [&] {
    const std::vector<float> block(960, 0.1f);
    return lane.write_or_hand_over(block, 2, [&] { return ++handed, true; });
  };
  const auto at = [&](auto offset) {
    (void)stream()->pump(48);
    return t0_ + offset;
  };
  loop_.on_timeout(at(1500ms));
  ASSERT_TRUE(write());
  loop_.on_timeout(at(2000ms));  // sees the block
  loop_.on_timeout(at(3999ms));
  EXPECT_FALSE(loop_.engine()->resting());
  EXPECT_EQ(handed, 0);
  loop_.on_timeout(at(4000ms));
  EXPECT_TRUE(loop_.engine()->resting());

  ASSERT_TRUE(write());
  EXPECT_EQ(handed, 1);
  EXPECT_TRUE(
      loop_.on_command(output_command::Samples{std::vector<float>(960, 0.1f), 2, true}, at(5s)));
  EXPECT_FALSE(loop_.engine()->resting());
  EXPECT_EQ(stream()->resumes(), 1u);
  EXPECT_TRUE(lane.is_open());
}

// A block the output cannot take is a drop: the ring too full for it (the device has
// stopped taking samples) or a hand-over refused (the output thread gone).
TEST_F(OutputLoopTest, BlocksTheOutputCouldNotTakeCountAsDrops) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  auto& lane = *loop_.engine()->voice_lane();
  const std::vector<float> block(960, 0.1f);
  std::size_t written = 0;
  while (lane.refused_blocks() == 0 && written < 10'000) {
    ASSERT_TRUE(lane.write_or_hand_over(block, 2, [] { return true; }));
    ++written;
  }
  EXPECT_EQ(lane.refused_blocks(), 1u) << "after " << written << " blocks";
  stream()->force_underruns();  // the next block goes by the thread, which is gone
  EXPECT_FALSE(lane.write_or_hand_over(block, 2, [] { return false; }));
  EXPECT_EQ(lane.refused_blocks(), 2u);
  loop_.on_timeout(t0_ + 10ms);
  EXPECT_EQ(drops_->totals()[session::DropReason::OutputFull], 2u);
}

// An underrun sends the next block by the thread rather than past it, so the thread
// sees it at once; the lane opens again, and the latency grows in the next pause of
// the voice, never inside a word.
TEST_F(OutputLoopTest, AnUnderrunRaisesTheLatencyInTheNextPauseOfTheVoice) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  auto& lane = *loop_.engine()->voice_lane();
  std::vector<output_command::Samples> handed;
  const auto write = [&](float level) {
    const std::vector<float> block(960, level);  // 10 ms
    return lane.write_or_hand_over(block, 2, [&] {
      handed.push_back(output_command::Samples{block, 2, true});
      return true;
    });
  };
  ASSERT_TRUE(write(0.1f));
  EXPECT_TRUE(handed.empty());
  stream()->force_underruns();
  ASSERT_TRUE(write(0.1f));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(loop_.on_command(std::move(handed.back()), t0_ + 20ms));
  EXPECT_TRUE(loop_.latency_change_pending());
  EXPECT_TRUE(lane.is_open());
  ASSERT_TRUE(write(0.1f));
  EXPECT_EQ(handed.size(), 1u);
  loop_.on_timeout(t0_ + 40ms);
  EXPECT_EQ(stream()->latency(), 30ms);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(write(0.001f));
  loop_.on_timeout(t0_ + 90ms);
  EXPECT_EQ(stream()->latency(), 30ms) << "50 ms of quiet is no pause yet";
  ASSERT_TRUE(write(0.001f));
  loop_.on_timeout(t0_ + 100ms);
  EXPECT_EQ(stream()->latency(), 60ms);
  EXPECT_EQ(added_->load(), 30);
  EXPECT_FALSE(loop_.latency_change_pending());
}

TEST_F(OutputLoopTest, CommandsReachTheEngineWithoutAStream) {
  loop_.on_command(output_command::PlaySound{std::vector<float>(10, 0.5f), 9.0f}, t0_);
  loop_.on_command(output_command::SetMonitoring{true}, t0_);
  loop_.on_command(output_command::Samples{std::vector<float>(4, 0.1f), 2}, t0_);
  EXPECT_TRUE(loop_.engine()->monitoring());
  EXPECT_EQ(loop_.engine()->mixer().voices().at(0).volume, 4.0f);
  EXPECT_FALSE(loop_.engine()->is_open());
}

// --- the thread and its handle --------------------------------------------------------

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(OutputHandle, ServesCommandsOnItsNamedThreadAndStops) {
  sonvex_log::ScopedCapture log;
  auto fake = make_fake();
  auto output = OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                                     OutputOptions{fake, nullptr, 20ms});
  ASSERT_TRUE(output->has_thread());
  EXPECT_TRUE(eventually([] {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), "sonvex-output") != names.end();
  }));
  EXPECT_TRUE(log.matching("[Thread] sonvex-output: ").empty());

  ASSERT_TRUE(prepare_output_device(*output, "  Other Device ", 5000));
  // Asked to open a device, the thread raised itself first, and said what it got once.
  EXPECT_EQ(log.matching("[Thread] sonvex-output: ").size(), 1u);
  EXPECT_TRUE(output->open(std::nullopt, 300));
  EXPECT_EQ(log.matching("[Thread] sonvex-output: ").size(), 1u);
  EXPECT_EQ(fake->last_stream()->device().id, "other");
  EXPECT_TRUE(output->send(output_command::Samples{std::vector<float>(9600, 0.1f), 2}));
  EXPECT_TRUE(eventually([&] { return output->queued_ms() == 100.0; }));

  const auto before = std::chrono::steady_clock::now();
  output->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(fake->last_stream()->is_closed());
  EXPECT_EQ(output->queued_ms(), 0.0);
  EXPECT_FALSE(output->has_thread());

  output->stop();  // a second stop finds no thread
  EXPECT_TRUE(log.matching("did not stop").empty());
  EXPECT_FALSE(output->open(std::nullopt, 300));
  EXPECT_FALSE(output->send(output_command::SetMonitoring{true}));
}

TEST(OutputHandle, DroppingTheLastHandleEndsTheThread) {
  auto fake = make_fake();
  auto output = OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                                     OutputOptions{fake, nullptr, 20ms});
  ASSERT_TRUE(prepare_output_device(*output, "auto", 300));
  EXPECT_EQ(fake->last_stream()->device().id, "mic");
  output.reset();
  EXPECT_TRUE(fake->last_stream()->is_closed());
}

TEST(OutputThread, EndsWhenEverySenderIsGone) {
  auto fake = make_fake();
  auto [tx, rx] = make_output_channel();
  auto queued = std::make_shared<std::atomic<double>>(0.0);
  std::thread thread(run_output_thread, std::move(rx), std::make_shared<std::atomic<bool>>(false),
                     queued, OutputOptions{fake, nullptr, 20ms});
  std::promise<bool> reply;
  auto answer = reply.get_future();
  tx.send(output_command::Open{std::nullopt, 300, std::move(reply)});
  EXPECT_TRUE(answer.get());
  auto copy = tx;
  tx = OutputSender();
  EXPECT_TRUE(copy.send(output_command::SetMonitoring{false}));  // one sender is left
  copy = OutputSender();
  thread.join();
  EXPECT_TRUE(fake->last_stream()->is_closed());
}

// A device layer whose enumeration blocks until released: an output thread stuck in a
// slow device open.
class StuckBackend final : public sonvex_audio::engine::DeviceBackend {
 public:
  std::expected<std::vector<sonvex_audio::engine::Device>, DeviceError> output_devices() override {
    entered.count_down();
    release.wait();
    return fake->output_devices();
  }
  std::optional<sonvex_audio::engine::Device> default_output_device() override {
    return fake->default_output_device();
  }
  std::expected<DeviceConfig, DeviceError> default_config(
      const sonvex_audio::engine::Device& device) override {
    return fake->default_config(device);
  }
  std::expected<std::unique_ptr<sonvex_audio::engine::OutputStream>, DeviceError>
  build_output_stream(const sonvex_audio::engine::Device& device, const DeviceConfig& config,
                      std::unique_ptr<sonvex_audio::engine::StreamCallbacks> callbacks) override {
    return fake->build_output_stream(device, config, std::move(callbacks));
  }
  std::expected<std::unique_ptr<sonvex_audio::engine::CaptureStream>, DeviceError>
  open_loopback_capture() override {
    return fake->open_loopback_capture();
  }

  std::shared_ptr<FakeBackend> fake = make_fake();
  std::latch entered{1};
  std::latch release{1};
};

TEST(OutputHandle, StopGivesUpOnAStuckThreadAfterOneSecond) {
  sonvex_log::ScopedCapture log;
  auto stuck = std::make_shared<StuckBackend>();
  auto output = OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                                     OutputOptions{stuck, nullptr, 20ms});
  std::thread asker([&] { (void)output->open(std::nullopt, 300); });
  stuck->entered.wait();

  const auto before = std::chrono::steady_clock::now();
  output->stop();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ(log.matching("[Audio] Output thread did not stop within 1s").size(), 1u);

  stuck->release.count_down();  // the thread finishes by itself, detached
  asker.join();
  EXPECT_TRUE(eventually([&] { return output->queued_ms() == 0.0 && stuck.use_count() == 1; }));
}

// With nothing else to do, a block goes straight into the ring: the fill is there when
// send_samples returns, though the thread sleeps for an hour. A sound effect makes the
// thread mix the next block.
TEST(OutputHandle, VoiceBlocksReachTheRingWithoutTheThread) {
  auto fake = make_fake();
  auto output = OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                                     OutputOptions{fake, nullptr, 1h});
  ASSERT_TRUE(prepare_output_device(*output, "auto", 300));
  auto stream = fake->last_stream();
  ASSERT_TRUE(output->send_samples(std::vector<float>(4800, 0.1f), 1));
  EXPECT_EQ(output->queued_ms(), 100.0);

  output->play_sound(std::vector<float>(4800, 0.25f), 1.0f);
  ASSERT_TRUE(output->open(std::nullopt, 300));  // answered after the sound was queued
  ASSERT_TRUE(output->send_samples(std::vector<float>(480, 0.1f), 1));
  EXPECT_TRUE(eventually([&] {
    (void)stream->pump(0);
    return output->queued_ms() == 110.0;
  }));
  const auto out = stream->pump(5280);
  EXPECT_FLOAT_EQ(out[2 * 4799], 0.1f);
  EXPECT_FLOAT_EQ(out[2 * 4800], 0.35f);
  output->stop();
}

TEST(OutputHandle, PublishesTheFillAfterEveryDataCallback) {
  auto fake = make_fake();
  // No wake-up of its own during the test: only commands wake the thread.
  auto output = OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                                     OutputOptions{fake, nullptr, 1h});
  ASSERT_TRUE(prepare_output_device(*output, "auto", 300));
  auto stream = fake->last_stream();
  ASSERT_TRUE(output->send(output_command::Samples{std::vector<float>(9600, 0.1f), 2}));
  // The thread published before it wrote the block; a callback of no frames publishes
  // what the ring holds once the block is in.
  EXPECT_TRUE(eventually([&] {
    (void)stream->pump(0);
    return output->queued_ms() == 100.0;
  }));
  (void)stream->pump(480);
  EXPECT_EQ(output->queued_ms(), 90.0);
  output->stop();
  EXPECT_EQ(output->queued_ms(), 0.0);
}

// --- drift: the chain holds the device ring's fill against a skewed device clock -------

struct DriftRun {
  const char* name;
  std::size_t block_frames;  // of the phone's packets: 480 (10 ms) or 960 (20 ms)
  double device_ppm;         // > 0: the device plays faster than the phone sends
};

void PrintTo(const DriftRun& run, std::ostream* os) { *os << run.name; }

// The drift step corrects three of every four blocks by one sample frame: about
// 1,560 ppm with 10 ms blocks and 780 ppm with 20 ms ones. Beyond that (2,000 ppm with
// 10 ms blocks) the fill leaves the band for good; real clocks differ by 50 to 200 ppm.
const DriftRun kDriftRuns[] = {
    {"ten_ms_blocks_device_1500ppm_fast", 480, 1500},
    {"ten_ms_blocks_device_500ppm_fast", 480, 500},
    {"ten_ms_blocks_device_500ppm_slow", 480, -500},
    {"ten_ms_blocks_device_1500ppm_slow", 480, -1500},
    {"twenty_ms_blocks_device_700ppm_fast", 960, 700},
    {"twenty_ms_blocks_device_700ppm_slow", 960, -700},
};

class OutputDrift : public ::testing::TestWithParam<DriftRun> {};

struct DriftOutcome {
  std::uint64_t written = 0, played = 0, missing = 0, left = 0;  // device samples
  double lowest_read_ms = 1e9, highest_read_ms = 0.0;            // from the start-up on
  double lowest_held_ms = 1e9, highest_held_ms = 0.0;            // once the fill is held
  double target_ms = 0.0;                                        // the fill the chain holds
};

// A phone whose clock differs from the device's, simulated for run_s: the real chain,
// its drift step reading the published fill, feeds the real output loop and engine,
// and a fake device pulls 10 ms of its own clock per callback.
DriftOutcome simulate_drift(const DriftRun& run, double run_s) {
  constexpr float kVoice = 0.25f;  // every sample played must have this level
  constexpr std::size_t kCallbackFrames = 480;
  constexpr std::size_t kStartBlocks = 10;  // released at once, as the jitter buffer does
  DriftOutcome r;

  FakeBackend::Options options;
  options.record = false;
  auto fake = std::make_shared<FakeBackend>(options);
  fake->set_devices({{"mic", "Sonvex Virtual Microphone", kStereo48}});
  auto queued = std::make_shared<std::atomic<double>>(0.0);
  OutputLoop loop(
      std::make_unique<AudioEngine>(std::make_shared<std::atomic<bool>>(false), fake, queued),
      queued);
  const OutputClock::time_point t0 = OutputClock::time_point{} + 1h;
  std::promise<bool> reply;
  auto opened = reply.get_future();
  loop.on_command(output_command::Open{std::nullopt, 300, std::move(reply)}, t0);
  EXPECT_TRUE(opened.get());
  auto stream = fake->last_stream();

  auto settings = std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
  settings->value.processing_chain.clear();
  sonvex_audio::dsp::AudioDsp dsp(settings);
  const std::vector<float> block(run.block_frames, kVoice);

  const double block_s = static_cast<double>(run.block_frames) / 48000.0;
  const double callback_s = kCallbackFrames / (48000.0 * (1.0 + run.device_ppm * 1e-6));
  std::size_t blocks = 0, callbacks = 0;
  for (;;) {
    const double block_at =
        blocks < kStartBlocks ? 0.0 : static_cast<double>(blocks - kStartBlocks + 1) * block_s;
    const double callback_at = static_cast<double>(callbacks) * callback_s;
    if (std::min(block_at, callback_at) > run_s) break;
    if (block_at <= callback_at) {
      // The audio thread: the fill as published, the chain, the block to the output.
      const double read_ms = queued->load(std::memory_order_relaxed);
      if (blocks >= kStartBlocks) {
        r.lowest_read_ms = std::min(r.lowest_read_ms, read_ms);
        r.highest_read_ms = std::max(r.highest_read_ms, read_ms);
      }
      const double target = dsp.drift().target_ms();
      if (!std::isnan(target)) {
        r.target_ms = target;
        r.lowest_held_ms = std::min(r.lowest_held_ms, read_ms);
        r.highest_held_ms = std::max(r.highest_held_ms, read_ms);
      }
      const auto out = dsp.process(block, 1, read_ms);
      r.written += out.samples.size() * 2;
      const auto now = t0 + std::chrono::duration_cast<OutputClock::duration>(
                                std::chrono::duration<double>(block_at));
      loop.on_command(
          output_command::Samples{std::vector<float>(out.samples.begin(), out.samples.end()), 1},
          now);
      ++blocks;
    } else {
      const auto out = stream->pump(kCallbackFrames);
      r.played += out.size();
      r.missing += static_cast<std::uint64_t>(
          std::count_if(out.begin(), out.end(), [&](float x) { return x != kVoice; }));  // underrun
      ++callbacks;
    }
  }
  r.left = static_cast<std::uint64_t>(std::llround(loop.engine()->queued() * 96.0));
  return r;
}

// Ten simulated minutes: the fill never leaves the band by more than one device
// callback (the chain acts on the fill it reads).
TEST_P(OutputDrift, TenMinutesHoldTheFillWithoutUnderrunOrDiscard) {
  constexpr double kCallbackMs = 10.0;
  const DriftOutcome r = simulate_drift(GetParam(), 600.0);
  EXPECT_EQ(r.missing, 0u) << "samples of underrun";
  EXPECT_EQ(r.written, r.played - r.missing + r.left) << "samples discarded by a full ring";
  EXPECT_GE(r.lowest_read_ms, sonvex_audio::dsp::DriftCorrector::kLowMs - kCallbackMs);
  EXPECT_LE(r.highest_read_ms, sonvex_audio::dsp::DriftCorrector::kHighMs + kCallbackMs);
}

// An hour-long call at the clock differences of cheap hardware: the delay the call
// settled at holds within 20 ms the whole hour, long before the band would act.
const DriftRun kHourRuns[] = {
    {"ten_ms_blocks_device_1000ppm_fast", 480, 1000},
    {"ten_ms_blocks_device_1000ppm_slow", 480, -1000},
    {"twenty_ms_blocks_device_1000ppm_fast", 960, 1000},
    {"twenty_ms_blocks_device_1000ppm_slow", 960, -1000},
    {"ten_ms_blocks_same_clock", 480, 0},
};

class OutputDriftHold : public ::testing::TestWithParam<DriftRun> {};

TEST_P(OutputDriftHold, AnHourKeepsTheStartUpFill) {
  const DriftOutcome r = simulate_drift(GetParam(), 3600.0);
  EXPECT_EQ(r.missing, 0u) << "samples of underrun";
  EXPECT_EQ(r.written, r.played - r.missing + r.left) << "samples discarded by a full ring";
  EXPECT_GT(r.target_ms, sonvex_audio::dsp::DriftCorrector::kLowMs);
  EXPECT_GE(r.lowest_held_ms, r.target_ms - 20.0);
  EXPECT_LE(r.highest_held_ms, r.target_ms + 20.0);
  RecordProperty("held_ms", std::to_string(r.lowest_held_ms) + " to " +
                                std::to_string(r.highest_held_ms) + " around " +
                                std::to_string(r.target_ms));
}

INSTANTIATE_TEST_SUITE_P(All, OutputDriftHold, ::testing::ValuesIn(kHourRuns),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(All, OutputDrift, ::testing::ValuesIn(kDriftRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// --- preferences ----------------------------------------------------------------------

TEST(OutputDevicePreference, TrimsAndMapsTheDefaultWords) {
  struct Case {
    const char* name;
    std::string pref;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Empty", "", std::nullopt},
      {"Default", "default", std::nullopt},
      {"Auto", "auto", std::nullopt},
      {"AutoInBlanks", "  auto \t\n", std::nullopt},
      {"BlanksOnly", "   ", std::nullopt},
      {"UnicodeSpaces", "\u00a0\u3000auto\u2003", std::nullopt},
      {"CapitalAutoIsAName", "Auto", "Auto"},
      {"NameTrimmed", "  Sonvex Virtual Microphone\u00a0", "Sonvex Virtual Microphone"},
      {"InnerBlanksStay", "My  Mic", "My  Mic"},
      {"NonSpaceUnicodeStays", "Mikrofon \u00e9", "Mikrofon \u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_device_preference(c.pref), c.want) << c.name;
}

TEST(OutputDevicePreference, BufferLengthIsClamped) {
  EXPECT_EQ(clamp_output_buffer_ms(0), 100u);
  EXPECT_EQ(clamp_output_buffer_ms(100), 100u);
  EXPECT_EQ(clamp_output_buffer_ms(300), 300u);
  EXPECT_EQ(clamp_output_buffer_ms(1200), 1200u);
  EXPECT_EQ(clamp_output_buffer_ms(5000), 1200u);
}

// --- with the test sound server -------------------------------------------------------

// Whether a playback stream of this process plays on the sink.
bool plays_on(const std::string& sink_name) {
  auto streams = sonvex_audio::engine::pulse_admin::playback_streams();
  return streams && std::any_of(streams->begin(), streams->end(), [&](const auto& s) {
           return s.process_id == std::to_string(::getpid()) && s.sink_name == sink_name;
         });
}

std::shared_ptr<OutputHandle> pulse_output() {
  return OutputHandle::create(
      std::make_shared<std::atomic<bool>>(false),
      OutputOptions{std::make_shared<sonvex_audio::engine::PulseBackend>()});
}

TEST(OutputThreadPulseLive, ReopensWhenTheUnloadedSinkReturns) {
  if (!std::getenv("SONVEX_TEST_PULSE")) GTEST_SKIP() << "no test sound server";
  namespace admin = sonvex_audio::engine::pulse_admin;
  sonvex_log::ScopedCapture log;
  const admin::NullSinkSpec spec{fmt::format("test_reopen_{}", ::getpid()),
                                 fmt::format("Reopen Test {}", ::getpid()), 48000, 2};
  auto module = admin::load_null_sink(spec);
  ASSERT_TRUE(module) << module.error().message;
  const auto playing_on_sink = [&] { return plays_on(spec.sink_name); };

  auto output = pulse_output();
  ASSERT_TRUE(output->open(spec.description, 300));
  ASSERT_TRUE(playing_on_sink());

  ASSERT_TRUE(admin::unload_module(*module));
  ASSERT_TRUE(eventually([&] {
    return !log.matching("[Audio] Output stream failed, closing it and retrying").empty();
  }));
  EXPECT_EQ(log.matching("[Audio] output stream error: ").size(), 1u);
  // While the sink is away the reopen waits for it instead of taking the speakers.
  ASSERT_TRUE(eventually([&] { return !log.matching("is not available").empty(); }, 5s));

  module = admin::load_null_sink(spec);
  ASSERT_TRUE(module);
  EXPECT_TRUE(
      eventually([&] { return !log.matching("[Audio] Output device reopened").empty(); }, 10s));
  EXPECT_TRUE(eventually(playing_on_sink, 10s));
  output->stop();
  (void)admin::unload_module(*module);
}

// A device made while the stream plays on the fallback (a sink loaded by hand, as the
// guide's installer does) takes the stream over without an open from anyone.
TEST(OutputThreadPulseLive, AStreamOnTheFallbackMovesToASinkMadeWhileItPlays) {
  if (!std::getenv("SONVEX_TEST_PULSE")) GTEST_SKIP() << "no test sound server";
  namespace admin = sonvex_audio::engine::pulse_admin;
  const admin::NullSinkSpec spec{fmt::format("test_late_{}", ::getpid()),
                                 fmt::format("Late Test {}", ::getpid()), 48000, 2};
  const auto playing_on_sink = [&] { return plays_on(spec.sink_name); };
  auto output = pulse_output();
  ASSERT_TRUE(output->open(spec.description, 300));
  ASSERT_TRUE(output->opened_device());
  EXPECT_FALSE(output->opened_device()->is_virtual_mic);
  EXPECT_FALSE(playing_on_sink());

  auto module = admin::load_null_sink(spec);
  ASSERT_TRUE(module) << module.error().message;
  EXPECT_TRUE(eventually(playing_on_sink, 20s));
  EXPECT_TRUE(eventually([&] {
    const auto opened = output->opened_device();
    return opened && opened->name == spec.description;
  }));
  output->stop();
  (void)admin::unload_module(*module);
}

}  // namespace
}  // namespace sonvex_core::voice
