/*
 * Checks the audio output at three depths. OutputLoop is driven by hand, with commands going in
 * through on_command and time through on_timeout, and the results are read from the fake stream,
 * the captured log and two shared atomics. OutputHandle and run_output_thread then run on real
 * threads over the fake backend, where stopping and dropping senders matter. A last test plays
 * into a real sound server and runs only when an environment variable is set.
 */
#include "sonvex-core/session/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-audio/engine/pulse_admin.hpp"
#include "sonvex-audio/engine/pulse_backend.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::session {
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

// Tests the condition before looking at the deadline, so it runs at least once, then again about
// every 5 ms. It runs on the calling thread, so it may only read what is safe to read beside the
// output thread.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The default is deliberately not the microphone: a test that opens with no name and gets "mic"
// shows that the virtual microphone is preferred to the default device.
std::shared_ptr<FakeBackend> make_fake() {
  auto fake = std::make_shared<FakeBackend>();
  fake->set_devices({{"mic", "Sonvex Virtual Microphone", kStereo48},
                     {"other", "Other Device", kStereo48},
                     {"speakers", "Speakers", kStereo48}});
  fake->set_default("speakers");
  return fake;
}

// The loop's rules on a manual clock: no thread, no waiting.
class OutputLoopTest : public ::testing::Test {
 protected:
  // Runs the command on the test's own thread, so the loop must fulfil the promise before
  // on_command returns; otherwise get() would block for good.
  bool open(std::optional<std::string> device, OutputClock::time_point now) {
    std::promise<bool> reply;
    auto answer = reply.get_future();
    EXPECT_TRUE(
        loop_.on_command(output_command::Open{std::move(device), 300, std::move(reply)}, now));
    return answer.get();
  }
  std::shared_ptr<sonvex_audio::engine::FakeStream> stream() const { return fake_->last_stream(); }
  std::size_t logged(std::string_view text) { return log_.matching(text).size(); }

  // First member, so it captures from before the loop is built until after it is destroyed.
  sonvex_log::ScopedCapture log_;
  std::shared_ptr<FakeBackend> fake_ = make_fake();
  std::shared_ptr<std::atomic<double>> queued_ = std::make_shared<std::atomic<double>>(0.0);
  // Starts at -1, a value the loop does not publish in these tests, so a later 0 proves that it
  // was written.
  std::shared_ptr<std::atomic<std::int64_t>> added_ =
      std::make_shared<std::atomic<std::int64_t>>(-1);
  // Must stay below fake_, queued_ and added_: members are initialised in the order of
  // declaration, and this one copies all three pointers.
  OutputLoop loop_{std::make_unique<AudioEngine>(std::make_shared<std::atomic<bool>>(false), fake_),
                   queued_, added_};
  // An hour past the clock's epoch, so a test can step back before the opening without reaching a
  // negative time point.
  const OutputClock::time_point t0_ = OutputClock::time_point{} + 1h;
};

TEST_F(OutputLoopTest, OpenWhileOpenAnswersTrueWithoutRestarting) {
  ASSERT_TRUE(open("Sonvex Virtual Microphone", t0_));
  EXPECT_EQ(logged("[Audio] Output device opened"), 1u);
  // Naming another device does not switch: the answer is true because a stream is open, and the
  // one on "mic" keeps playing as the only stream built.
  EXPECT_TRUE(open("Other Device", t0_ + 1s));
  EXPECT_EQ(fake_->build_count(), 1u);
  EXPECT_EQ(stream()->device().id, "mic");
  EXPECT_TRUE(stream()->is_playing());
}

TEST_F(OutputLoopTest, AStallIsMoreThanTwoSecondsWithoutCallbacks) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  (void)stream()->pump(480);
  loop_.on_timeout(t0_ + 1s);  // the count moved: watched from here
  loop_.on_timeout(t0_ + 3s);  // exactly 2 s unchanged
  EXPECT_TRUE(loop_.engine()->is_open());
  // The limit is strict. From 1 s to 3 s is exactly 2 s and passes; one nanosecond more is a
  // stall.
  loop_.on_timeout(t0_ + 3s + 1ns);
  EXPECT_EQ(logged("[Audio] Output stream stopped calling back, closing it and retrying"), 1u);
  EXPECT_FALSE(loop_.engine()->is_open());
  // The reopen is due one second after the stall was noticed, not after the last callback: 3 s + 1
  // ns + 1 s.
  EXPECT_EQ(loop_.reopen_at(), t0_ + 4s + 1ns);
}

TEST_F(OutputLoopTest, AClockGoingBackwardsIsNoStall) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  // The time since opening comes out as -10 s, which must count as below the stall limit and not
  // wrap to a huge duration.
  loop_.on_timeout(t0_ - 10s);
  EXPECT_TRUE(loop_.engine()->is_open());
}

TEST_F(OutputLoopTest, ErrorAndStallAtOnceLogOnlyTheStall) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  stream()->fail("device gone");
  // No callback has run since the opening, so at 2.5 s the stall limit has passed while the
  // stream's error is also waiting. Both are found in the same wake, and one log line is enough
  // for one closing.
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
  // Checked before the reopen, because stream() returns the newest stream and would afterwards
  // give the replacement.
  EXPECT_TRUE(stream()->is_closed());

  // The failure was handled at 500 ms, so the reopen is due at 1500 ms: a wake at 1499 ms does
  // nothing, and one at exactly 1500 ms reopens.
  loop_.on_timeout(t0_ + 1499ms);
  EXPECT_FALSE(loop_.engine()->is_open());
  loop_.on_timeout(t0_ + 1500ms);
  EXPECT_EQ(logged("[Audio] Output device reopened"), 1u);
  EXPECT_EQ(fake_->build_count(), 2u);
  EXPECT_EQ(stream()->device().id, "mic");
  EXPECT_FALSE(loop_.reopen_at());
}

TEST_F(OutputLoopTest, FailedReopensBackOffUpToThirtySeconds) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  stream()->fail("device gone");
  fake_->set_build_error(DeviceError{DeviceErrorCode::Failed, "still gone"});
  // Handling the failure here schedules the first attempt one second later, at 1.1 s. Each pass of
  // the loop below then wakes exactly when the next attempt is due.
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
    // Cuts out the text between the prefix and the first colon, so "next attempt in 2s: still
    // gone" gives "2s". The prefix itself must hold no colon for this to work.
    delays.push_back(r.message.substr(kPrefix.size(), r.message.find(':') - kPrefix.size()));
  }
  // The wait doubles after each failure until 16 s would become 32 s, which is held at 30 s. The
  // first wait of 1 s is missing because it follows the stream's failure, not a failed reopen.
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
  // This comes before the pending reopen at 1.1 s. An Open that fails reports false to its caller
  // but must not move that time or replace the remembered device, or the stream would come back on
  // the wrong one.
  EXPECT_FALSE(open("Other Device", t0_ + 200ms));
  EXPECT_EQ(logged("[Audio] Failed to open output device: busy"), 1u);
  EXPECT_EQ(loop_.reopen_at(), due);
  EXPECT_EQ(loop_.last_open()->device, "Sonvex Virtual Microphone");

  fake_->set_build_error(std::nullopt);
  loop_.on_timeout(*due);
  EXPECT_EQ(stream()->device().id, "mic");
}

TEST_F(OutputLoopTest, AVanishedMicrophoneIsWaitedForNotReplacedByTheSpeakers) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  fake_->set_devices({{"speakers", "Speakers", kStereo48}});
  stream()->fail("device gone");
  loop_.on_timeout(t0_ + 100ms);
  // The opening named no device but settled on the microphone, and the reopen asks for that one by
  // name. With only the speakers listed it fails, rather than playing the voice aloud through the
  // default device.
  loop_.on_timeout(*loop_.reopen_at());
  EXPECT_EQ(log_.matching("[Audio] Reopen failed, next attempt in 2s: Output device 'Sonvex "
                          "Virtual Microphone' is not available")
                .size(),
            1u);
  fake_->set_devices(
      {{"speakers", "Speakers", kStereo48}, {"mic", "Sonvex Virtual Microphone", kStereo48}});
  loop_.on_timeout(*loop_.reopen_at());
  EXPECT_EQ(stream()->device().id, "mic");
  // Two builds, the opening and the final reopen: the attempt without the microphone failed before
  // it reached the stream build.
  EXPECT_EQ(fake_->build_count(), 2u);
}

TEST_F(OutputLoopTest, PublishesQueuedMillisecondsAndEndsOnStop) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  EXPECT_TRUE(loop_.on_command(output_command::Samples{std::vector<float>(9600, 0.1f), 2}, t0_));
  loop_.on_timeout(t0_ + 10ms);
  // 9600 interleaved samples on 2 channels are 4800 frames, which last 100 ms at 48000 Hz.
  EXPECT_DOUBLE_EQ(queued_->load(), 100.0);

  EXPECT_FALSE(loop_.on_command(output_command::Stop{}, t0_ + 20ms));
  EXPECT_EQ(queued_->load(), 0.0);
  // Read through the fake, which still holds the stream; Stop destroys the engine, as the next
  // check shows.
  EXPECT_TRUE(stream()->is_closed());
  EXPECT_EQ(loop_.engine(), nullptr);
}

TEST_F(OutputLoopTest, UnderrunsGrowTheLatencyAtTheNextWakeAndPublishTheAddition) {
  ASSERT_TRUE(open(std::nullopt, t0_));
  loop_.on_timeout(t0_ + 10ms);
  EXPECT_EQ(added_->load(), 0);
  stream()->force_underruns(2);
  // A command counts as a wake just as a timeout does, so the underruns are handled here without
  // waiting for on_timeout.
  EXPECT_TRUE(loop_.on_command(output_command::Samples{std::vector<float>(960, 0.1f), 2}, t0_));
  EXPECT_EQ(stream()->latency(), 120ms);
  // The addition is only the growth, not the whole latency: 120 ms now less 90 ms added means the
  // stream began at 30 ms.
  EXPECT_EQ(added_->load(), 90);
  EXPECT_FALSE(loop_.on_command(output_command::Stop{}, t0_ + 20ms));
  EXPECT_EQ(added_->load(), 0);
}

TEST_F(OutputLoopTest, CommandsReachTheEngineWithoutAStream) {
  loop_.on_command(output_command::PlaySound{std::vector<float>(10, 0.5f), 9.0f}, t0_);
  loop_.on_command(output_command::SetMonitoring{true}, t0_);
  loop_.on_command(output_command::Samples{std::vector<float>(4, 0.1f), 2}, t0_);
  EXPECT_TRUE(loop_.engine()->monitoring());
  // The requested volume of 9.0 is limited to 4.0 on its way into the mixer, even with no stream
  // open.
  EXPECT_EQ(loop_.engine()->mixer().voices().at(0).volume, 4.0f);
  EXPECT_FALSE(loop_.engine()->is_open());
}

// --- the thread and its handle --------------------------------------------------------

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists each thread of the process here and keeps its name in comm, cut to 15 bytes;
  // "sonvex-output" has 13 and fits. A thread that ends before its file is read adds an empty
  // name, which matches nothing.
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
  // Polled, since create() may return before the new thread has given itself its name.
  EXPECT_TRUE(eventually([] {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), "sonvex-output") != names.end();
  }));
  EXPECT_TRUE(log.matching("[Thread] sonvex-output: ").empty());

  ASSERT_TRUE(prepare_output_device(*output, "  Other Device ", 5000));
  // Asked to open a device, the thread raised itself first, and said what it got once.
  EXPECT_EQ(log.matching("[Thread] sonvex-output: ").size(), 1u);
  // A stream is already open, so this answers true, stays on "other" and does not log the thread
  // line again.
  EXPECT_TRUE(output->open(std::nullopt, 300));
  EXPECT_EQ(log.matching("[Thread] sonvex-output: ").size(), 1u);
  EXPECT_EQ(fake->last_stream()->device().id, "other");
  EXPECT_TRUE(output->send(output_command::Samples{std::vector<float>(9600, 0.1f), 2}));
  EXPECT_TRUE(eventually([&] { return output->queued_ms() == 100.0; }));

  const auto before = std::chrono::steady_clock::now();
  output->stop();
  // Under a second means the thread ended by itself and stop() did not run into its time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(fake->last_stream()->is_closed());
  EXPECT_EQ(output->queued_ms(), 0.0);
  EXPECT_FALSE(output->has_thread());

  output->stop();  // a second stop finds no thread
  EXPECT_TRUE(log.matching("did not stop").empty());
  // With the thread gone nobody could answer, so open() has to return false at once instead of
  // waiting for a reply.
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
  // Checked without polling: destroying the last handle must wait until the thread has closed its
  // stream.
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
  // Assigning an empty sender gives up this one's share of the channel. The thread must go on
  // until the copy is dropped too; if it missed that, the join below would hang.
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
  // Good for one call per object: entered starts at 1, and a latch must not be counted down below
  // zero.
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
  // Tells the test that the output thread is inside the enumeration, while the other latch keeps
  // it there.
  std::latch entered{1};
  std::latch release{1};
};

TEST(OutputHandle, StopGivesUpOnAStuckThreadAfterOneSecond) {
  sonvex_log::ScopedCapture log;
  auto stuck = std::make_shared<StuckBackend>();
  auto output = OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                                     OutputOptions{stuck, nullptr, 20ms});
  // open() blocks until it is answered, so it needs a thread of its own while the test calls
  // stop().
  std::thread asker([&] { (void)output->open(std::nullopt, 300); });
  // Without this wait, stop() could reach a thread that is still idle and end it quickly, and the
  // time limit would go untested.
  stuck->entered.wait();

  const auto before = std::chrono::steady_clock::now();
  output->stop();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 1s);
  // Allows 500 ms of scheduling delay beyond the limit of one second.
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ(log.matching("[Audio] Output thread did not stop within 1s").size(), 1u);

  stuck->release.count_down();  // the thread finishes by itself, detached
  asker.join();
  // A detached thread cannot be joined, so its end is seen from outside: the queue figure is back
  // at 0 and the test holds the last reference to the backend.
  EXPECT_TRUE(eventually([&] { return output->queued_ms() == 0.0 && stuck.use_count() == 1; }));
}

// --- preferences ----------------------------------------------------------------------

TEST(OutputDevicePreference, TrimsAndMapsTheDefaultWords) {
  struct Case {
    const char* name;
    std::string pref;
    std::optional<std::string> want;
  };
  // No value means that no device was named. The default words are compared after trimming and
  // with their case, so "  auto" maps to nothing while "Auto" is taken as a device name. Trimming
  // also removes Unicode spaces, but only at the ends.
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
  // Both bounds are inclusive: 100 and 1200 pass unchanged, and values outside move to the nearer
  // one.
  EXPECT_EQ(clamp_output_buffer_ms(0), 100u);
  EXPECT_EQ(clamp_output_buffer_ms(100), 100u);
  EXPECT_EQ(clamp_output_buffer_ms(300), 300u);
  EXPECT_EQ(clamp_output_buffer_ms(1200), 1200u);
  EXPECT_EQ(clamp_output_buffer_ms(5000), 1200u);
}

// --- with the test sound server -------------------------------------------------------

TEST(OutputThreadPulseLive, ReopensWhenTheUnloadedSinkReturns) {
  if (!std::getenv("SONVEX_TEST_PULSE")) GTEST_SKIP() << "no test sound server";
  namespace admin = sonvex_audio::engine::pulse_admin;
  sonvex_log::ScopedCapture log;
  // The process id in both names keeps test runs side by side from finding each other's sink.
  const admin::NullSinkSpec spec{fmt::format("test_reopen_{}", ::getpid()),
                                 fmt::format("Reopen Test {}", ::getpid()), 48000, 2};
  auto module = admin::load_null_sink(spec);
  ASSERT_TRUE(module) << module.error().message;
  // Needs both this process and this sink, so other programs' streams do not count. A failed query
  // reads as not playing, which a polling caller simply tries again.
  const auto playing_on_sink = [&] {
    auto streams = admin::playback_streams();
    return streams && std::any_of(streams->begin(), streams->end(), [&](const auto& s) {
             return s.process_id == std::to_string(::getpid()) && s.sink_name == spec.sink_name;
           });
  };

  auto output =
      OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                           OutputOptions{std::make_shared<sonvex_audio::engine::PulseBackend>()});
  ASSERT_TRUE(output->open(spec.description, 300));
  ASSERT_TRUE(playing_on_sink());

  ASSERT_TRUE(admin::unload_module(*module));
  ASSERT_TRUE(eventually([&] {
    return !log.matching("[Audio] Output stream failed, closing it and retrying").empty();
  }));
  EXPECT_EQ(log.matching("[Audio] output stream error: ").size(), 1u);
  // While the sink is away the reopen waits for it instead of taking the speakers.
  ASSERT_TRUE(eventually([&] { return !log.matching("is not available").empty(); }, 5s));

  // Loaded from the same spec, so the waiting reopen finds the name it asks for. The new module
  // replaces the old in the variable, as the unload at the end needs it.
  module = admin::load_null_sink(spec);
  ASSERT_TRUE(module);
  // Longer than the usual 5 s, because the wait between attempts has been doubling while the sink
  // was away.
  EXPECT_TRUE(
      eventually([&] { return !log.matching("[Audio] Output device reopened").empty(); }, 10s));
  EXPECT_TRUE(eventually(playing_on_sink, 10s));
  // Stopped before the sink is unloaded, so its removal does not start another round of failure
  // and reopening.
  output->stop();
  (void)admin::unload_module(*module);
}

}  // namespace
}  // namespace sonvex_core::session
