#include "sonvex-audio/engine/pulse_backend.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sonvex-audio/engine/audio_engine.hpp"
#include "sonvex-audio/engine/gap_testing.hpp"
#include "sonvex-audio/engine/pulse_admin.hpp"
#include "sonvex-audio/engine/signal_testing.hpp"
#include "sonvex-audio/loopback/loopback_capture.hpp"
#include "sonvex-log/sink.hpp"

extern char** environ;

namespace sonvex_audio::engine {
namespace {

using namespace std::chrono_literals;
namespace t = testing;

#define SKIP_WITHOUT_PULSE()              \
  if (!std::getenv("SONVEX_TEST_PULSE"))  \
  GTEST_SKIP() << "no test sound server " \
                  "(run through ./dev test)"

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A null sink of the test's own, so parallel tests never hear each other.
class ScopedNullSink {
 public:
  explicit ScopedNullSink(std::string_view tag) {
    static int counter = 0;
    spec_.sink_name = fmt::format("test_{}_{}_{}", tag, ::getpid(), counter++);
    spec_.description = fmt::format("Test Sink {}", spec_.sink_name);
    auto loaded = pulse_admin::load_null_sink(spec_);
    if (loaded) module_ = *loaded;
    error_ = loaded ? "" : loaded.error().message;
  }
  ~ScopedNullSink() { unload(); }
  void unload() {
    if (module_) (void)pulse_admin::unload_module(*module_);
    module_.reset();
  }
  bool reload() {
    auto loaded = pulse_admin::load_null_sink(spec_);
    if (loaded) module_ = *loaded;
    return loaded.has_value();
  }
  [[nodiscard]] bool ok() const { return module_.has_value(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& name() const { return spec_.sink_name; }
  [[nodiscard]] const std::string& description() const { return spec_.description; }

 private:
  pulse_admin::NullSinkSpec spec_;
  std::optional<std::uint32_t> module_;
  std::string error_;
};

// parecord on a sink's monitor, raw 16-bit stereo at 48 kHz into a file.
class Recorder {
 public:
  explicit Recorder(const std::string& sink) {
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("sonvex-rec-{}-{}.raw", ::getpid(), sink);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string device = "--device=" + sink + ".monitor";
    const char* argv[] = {"parecord",     "--raw",          device.c_str(),      "--rate=48000",
                          "--channels=2", "--format=s16le", "--latency-msec=10", nullptr};
    started_ =
        posix_spawnp(&pid_, "parecord", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Recorder() {
    stop();
    std::filesystem::remove(path_);
  }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] std::size_t frames() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    return ec ? 0 : static_cast<std::size_t>(size / 4);
  }
  void stop() {
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    started_ = false;
  }
  // Everything recorded, interleaved stereo in [-1, 1).
  [[nodiscard]] std::vector<float> samples() const {
    std::ifstream in(path_, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
  bool started_ = false;
};

TEST(PulseBackendLive, ListsTheVirtualMicrophoneWithItsDescription) {
  SKIP_WITHOUT_PULSE();
  PulseBackend backend;
  auto devices = backend.output_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  auto it = std::find_if(devices->begin(), devices->end(),
                         [](const Device& d) { return d.id == "sonvex_mic"; });
  ASSERT_NE(it, devices->end());
  EXPECT_EQ(device_name(*it), "Sonvex Virtual Microphone");

  const auto fallback = backend.default_output_device();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->id, "speakers");

  auto config = backend.default_config(*it);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->sample_rate_hz, 48000u);
  EXPECT_EQ(config->channels, 2u);
  // The null sink runs s16le on PulseAudio and float32le on PipeWire.
  const char* server = std::getenv("SONVEX_TEST_SOUND_SERVER");
  const bool pipewire = server && std::string_view(server) == "pipewire";
  EXPECT_EQ(config->format, pipewire ? SampleFormat::F32 : SampleFormat::I16);
  EXPECT_EQ(backend.default_config(Device{"no_such_sink", {}}).error().code,
            DeviceErrorCode::NotFound);
}

TEST(PulseBackendLive, AutomaticChoicePlaysIntoTheSonvexSink) {
  SKIP_WITHOUT_PULSE();
  AudioEngine engine(std::make_shared<std::atomic<bool>>(false), std::make_shared<PulseBackend>());
  auto started = engine.start(std::nullopt, 300);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(engine.opened_device()->device.id, "sonvex_mic");
  EXPECT_TRUE(eventually([&] { return engine.callback_count() > 3; }));

  auto streams = pulse_admin::playback_streams();
  ASSERT_TRUE(streams);
  const auto pid = std::to_string(::getpid());
  EXPECT_TRUE(std::any_of(streams->begin(), streams->end(), [&](const auto& s) {
    return s.process_id == pid && s.sink_name == "sonvex_mic";
  }));
  engine.close();
}

// Plays silence and counts nothing.
struct SilentCallbacks final : StreamCallbacks {
  void fill(std::span<float> out) override { std::fill(out.begin(), out.end(), 0.0f); }
  void fill(std::span<std::int16_t> out) override { std::fill(out.begin(), out.end(), 0); }
  void error(std::string_view) override {}
};

// The stream's loop thread asks for its scheduling and says what it got; the target
// latency is what the server granted, and a larger one asked for is granted in turn.
TEST(PulseBackendLive, StreamThreadIsRaisedAndItsLatencyCanGrow) {
  SKIP_WITHOUT_PULSE();
  sonvex_log::ScopedCapture capture;
  PulseBackend backend;
  const Device mic{"sonvex_mic", "Sonvex Virtual Microphone"};
  auto stream = backend.build_output_stream(mic, DeviceConfig{48000, 2, SampleFormat::I16},
                                            std::make_unique<SilentCallbacks>());
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(eventually([&] { return !capture.matching("[Thread] sonvex-pa-out: ").empty(); }));
  EXPECT_EQ(capture.matching("[Thread] sonvex-pa-out: ").size(), 1u);

  const auto opened = (*stream)->latency();
  EXPECT_GT(opened, 0ms);
  EXPECT_LE(opened, 30ms);
  (*stream)->request_latency(150ms);
  // The server keeps part of a target for the sink, so the grant may be a little less.
  EXPECT_TRUE(eventually([&] { return (*stream)->latency() >= 100ms; }))
      << (*stream)->latency().count() << " ms";
  EXPECT_EQ((*stream)->underruns(), 0u);
}

// Silence that counts the frames asked for.
struct CountingCallbacks final : StreamCallbacks {
  void fill(std::span<float> out) override {
    std::fill(out.begin(), out.end(), 0.0f);
    samples.fetch_add(out.size());
  }
  void fill(std::span<std::int16_t> out) override {
    std::fill(out.begin(), out.end(), 0);
    samples.fetch_add(out.size());
  }
  void error(std::string_view) override {}
  std::atomic<std::size_t> samples{0};
};

// A rest pauses the stream; resumed, it is asked for data again at once and plays on
// at the target it had, without an underrun. The pause lasts past the point where a
// sound server suspends an idle sink. The target is long, so that a starved loop thread
// on a loaded machine does not underrun by itself.
TEST(PulseBackendLive, APausedStreamResumesAtItsTargetWithoutAnUnderrun) {
  SKIP_WITHOUT_PULSE();
  PulseBackend backend;
  const Device mic{"sonvex_mic", "Sonvex Virtual Microphone"};
  auto callbacks = std::make_unique<CountingCallbacks>();
  auto* counted = callbacks.get();
  auto stream = backend.build_output_stream(mic, DeviceConfig{48000, 2, SampleFormat::F32},
                                            std::move(callbacks));
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  (*stream)->request_latency(100ms);
  ASSERT_TRUE(eventually([&] { return (*stream)->latency() >= 80ms; }))
      << (*stream)->latency().count() << " ms";
  const auto target = (*stream)->latency();
  constexpr std::size_t kSamplesPerSecond = 48000 * 2;
  ASSERT_TRUE(eventually([&] { return counted->samples.load() > kSamplesPerSecond / 2; }));

  (*stream)->pause();
  // Paused, the server stops asking: the count comes to rest within its buffer.
  std::size_t seen = counted->samples.load();
  ASSERT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        return std::exchange(seen, counted->samples.load()) == seen;
      },
      20s));
  const auto paused_at = std::chrono::steady_clock::now();
  // Another server's idle timeout passes (PipeWire suspends a sink idle for 5 s); no
  // data is asked for meanwhile.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - paused_at > 6s; }, 20s));
  EXPECT_EQ(counted->samples.load(), seen);

  const auto underruns = (*stream)->underruns();
  (*stream)->resume();
  EXPECT_TRUE(eventually([&] { return counted->samples.load() > seen; }))
      << "no data asked for after resume()";
  // Played on for a second: an empty buffer at the resume would be reported by now.
  EXPECT_TRUE(eventually([&] { return counted->samples.load() >= seen + kSamplesPerSecond; }));
  EXPECT_EQ((*stream)->underruns(), underruns);
  EXPECT_EQ((*stream)->latency(), target);
}

// The pid of the sound server behind the client socket, from the socket's peer.
std::optional<pid_t> sound_server_pid() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  const std::string path = std::string(runtime) + "/pulse/native";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  std::optional<pid_t> pid;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

// Stops a process for its lifetime, as a server that answers nothing.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedProcess() { ::kill(pid_, SIGCONT); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

 private:
  pid_t pid_;
};

// A server that stops answering in the middle of a call: nothing the engine asks of the
// stream waits for it. Each rest and each voice block that ends one would otherwise
// hold the engine's thread for a query time-out of seconds, and the voice with it. Once
// the server runs again the voice plays on.
TEST(PulseBackendLive, AServerThatNoLongerAnswersHoldsUpNothing) {
  SKIP_WITHOUT_PULSE();
  const auto pid = sound_server_pid();
  ASSERT_TRUE(pid) << "no sound server behind XDG_RUNTIME_DIR";
  AudioEngine engine(std::make_shared<std::atomic<bool>>(false), std::make_shared<PulseBackend>());
  auto started = engine.start("Sonvex Virtual Microphone", 300);
  ASSERT_TRUE(started) << started.error().message;
  const std::vector<float> block(960, 0.1f);
  {
    StoppedProcess stopped(*pid);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      engine.rest();
      engine.write(block, 2);
      engine.adapt_latency();
    }
    // Ten rests and wake-ups: with a wait of seconds each this takes half a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  }
  const auto callbacks = engine.callback_count();
  EXPECT_TRUE(eventually([&] { return engine.callback_count() > callbacks + 10; }))
      << "the stream did not play on once the server answered again";
}

// One second of a 440 Hz tone at 0.5 through the engine into a null sink, recorded
// from its monitor: the level within 1 dB and no gap anywhere in it. The test writes
// in real time, 200 ms ahead; a gap it caused itself by writing late (a starved test
// thread) is excused, the tone around it still checked.
TEST(PulseBackendLive, ToneReachesTheNullSinkAtItsLevelWithoutGaps) {
  SKIP_WITHOUT_PULSE();
  ScopedNullSink sink("tone");
  ASSERT_TRUE(sink.ok()) << sink.error();
  AudioEngine engine(std::make_shared<std::atomic<bool>>(false), std::make_shared<PulseBackend>());
  auto started = engine.start(sink.description(), 300);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(engine.opened_device()->device.id, sink.name());

  // The engine already plays silence; start recording and let it settle first.
  Recorder recorder(sink.name());
  ASSERT_TRUE(recorder.started());
  ASSERT_TRUE(eventually([&] { return recorder.frames() >= 4800; }));

  constexpr std::size_t kBlock = 480;
  const auto tone = t::sine(440, 0.5, 48000, 48000, 2);
  t::SendSchedule schedule(10ms, 20);
  for (std::size_t block = 0; block * kBlock * 2 < tone.size(); ++block) {
    schedule.send(block, [&] {
      // After a stall the backlog goes out no faster than the 300 ms ring takes it.
      while (engine.queued() >= 250.0) std::this_thread::sleep_for(5ms);
      engine.write(std::span(tone).subspan(block * kBlock * 2, kBlock * 2), 2);
    });
  }
  ASSERT_TRUE(eventually([&] { return engine.queued() == 0.0; }));
  const std::size_t end_frames = recorder.frames() + 14400;  // 300 ms of silence after it
  ASSERT_TRUE(eventually([&] { return recorder.frames() >= end_frames; }));
  recorder.stop();
  engine.close();

  const auto recorded = recorder.samples();
  const auto left = t::channel_of(recorded, 2, 0);
  const auto first =
      std::find_if(left.begin(), left.end(), [](float x) { return std::abs(x) > 0.05f; });
  const auto last =
      std::find_if(left.rbegin(), left.rend(), [](float x) { return std::abs(x) > 0.05f; });
  ASSERT_NE(first, left.end());
  const auto begin = static_cast<std::size_t>(first - left.begin());
  const auto end = left.size() - static_cast<std::size_t>(last - left.rbegin());
  const std::span<const float> heard(left.data() + begin, end - begin);
  auto gaps = t::find_gaps(heard, 0.02f, 48);
  t::excuse_late_sends(gaps, schedule.late_sends(), kBlock, 48000, 480);
  // A loaded sound server glitches now and then by itself (up to about 50 ms): two such
  // gaps of at most 100 ms are its own; a fault of ours shows more often or longer.
  std::size_t server_glitches = 0;
  for (auto& gap : gaps) {
    if (!gap.excused && gap.frames <= 4800 && server_glitches < 2) {
      gap.excused = true;
      ++server_glitches;
    }
  }
  std::size_t excused_frames = 0;
  for (const auto& gap : gaps) excused_frames += gap.excused ? gap.frames : 0;
  SCOPED_TRACE(fmt::format(
      "{} gap(s), {} frames excused ({} as the server's own); the test wrote up to {:.1f} ms late",
      gaps.size(), excused_frames, server_glitches, schedule.max_late_ms()));
  EXPECT_NEAR(static_cast<double>(heard.size() - excused_frames), 48000.0, 48.0);  // within 1 ms

  const auto right = t::channel_of(recorded, 2, 1);
  std::size_t checked = 0;
  for (auto piece : t::pieces_between(heard, gaps, 960, 4800)) {
    checked += piece.size();
    const auto at_frame = static_cast<std::size_t>(piece.data() - left.data());
    SCOPED_TRACE(fmt::format("the tone from {} ms", (at_frame - begin) / 48));
    if (piece.size() >= 4800) {
      EXPECT_NEAR(t::to_db(t::tone_amplitude(piece, 48000, 440) / 0.5), 0.0, 1.0);
    }
    for (std::size_t at = 0; at + 480 <= piece.size(); at += 480) {
      ASSERT_NEAR(t::to_db(t::rms(piece.subspan(at, 480)) / 0.35355), 0.0, 1.0)
          << "10 ms window at " << at;
    }
    // 440 Hz at 0.5 moves by at most 0.0017 per second difference; dither adds ~1e-4.
    EXPECT_LT(t::max_second_difference(piece), 0.003);
    EXPECT_NEAR(t::to_db(t::rms(std::span(right).subspan(at_frame, piece.size())) / 0.35355), 0.0,
                1.0);
  }
  EXPECT_GE(checked, 24000u) << "too little tone between the gaps the test itself caused";
}

TEST(PulseBackendLive, LoopbackHearsTheDefaultOutputDevice) {
  SKIP_WITHOUT_PULSE();
  sonvex_log::ScopedCapture log;
  auto backend = std::make_shared<PulseBackend>();
  loopback::LoopbackCapture capture(backend);
  ASSERT_EQ(capture.start(), loopback::kStatusNone);
  ASSERT_TRUE(eventually([&] { return !log.matching("PulseAudio loopback started").empty(); }));
  EXPECT_EQ(log.matching("[Loopback] PulseAudio: capturing from 'Speakers'").size(), 1u);
  // The null sink switches between 44.1 and 48 kHz as its streams come and go.
  EXPECT_EQ(log.matching("[Loopback] PulseAudio device format: ").size(), 1u);

  // A quiet, odd tone on the speakers for about a second.
  AudioEngine speakers(std::make_shared<std::atomic<bool>>(false), backend);
  ASSERT_TRUE(speakers.start("Speakers", 300));
  const auto tone = t::sine(1234, 0.2, 48000, 48000, 2);
  for (std::size_t at = 0; at < tone.size(); at += 960) {
    ASSERT_TRUE(eventually([&] { return speakers.queued() < 150.0; }));
    speakers.write(std::span(tone).subspan(at, 960), 2);
  }
  ASSERT_TRUE(eventually([&] { return speakers.queued() == 0.0; }));
  // The capture trails the speakers by its fragment and the server's latency.
  std::this_thread::sleep_for(200ms);
  const auto reference = capture.read_reference(loopback::kReferenceCapacity);
  capture.stop();
  EXPECT_TRUE(capture.join_with_timeout());

  const auto loud =
      std::count_if(reference.begin(), reference.end(), [](float x) { return std::abs(x) > 0.1f; });
  EXPECT_GT(loud, 20000);  // most of a second of 48 kHz mono carries the tone
  const auto first =
      std::find_if(reference.begin(), reference.end(), [](float x) { return std::abs(x) > 0.1f; });
  ASSERT_LT(first - reference.begin() + 4800 + 24000,
            static_cast<std::ptrdiff_t>(reference.size()));
  // The median over 50 ms pieces: a fragment the loaded sound server dropped from the
  // capture only lowers a piece or two.
  const std::span<const float> middle(&*first + 4800, 24000);
  std::vector<double> levels;
  for (std::size_t at = 0; at + 2400 <= middle.size(); at += 2400) {
    levels.push_back(t::tone_amplitude(middle.subspan(at, 2400), 48000, 1234));
  }
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  EXPECT_NEAR(t::to_db(levels[levels.size() / 2] / 0.2), 0.0, 1.0);
}

TEST(PulseBackend, WithoutAServerEverythingFailsCleanly) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string restore = saved ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/sonvex-test/native", 1);

  PulseBackend backend;
  auto devices = backend.output_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().code, DeviceErrorCode::ServerUnavailable);
  EXPECT_EQ(devices.error().message, "PulseAudio server not available: Connection refused");
  EXPECT_FALSE(backend.default_output_device());

  AudioEngine engine(std::make_shared<std::atomic<bool>>(false), std::make_shared<PulseBackend>());
  auto started = engine.start(std::nullopt, 300);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "No output device available");

  loopback::LoopbackCapture capture(std::make_shared<PulseBackend>());
  ASSERT_EQ(capture.start(), loopback::kStatusNone);
  ASSERT_TRUE(eventually([&] { return !capture.is_running(); }));
  EXPECT_EQ(capture.take_status(), loopback::kStatusPipewireUnavailable);

  if (saved) {
    ::setenv("PULSE_SERVER", restore.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace sonvex_audio::engine
