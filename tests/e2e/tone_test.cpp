// From a simulated phone to the virtual microphone: the server runs on loopback with a
// PulseAudio null sink as its output, phone-sim streams a 440 Hz tone over each road
// and codec, and the sink's monitor must carry the tone without gaps. The sink is the
// test's own (beside the daemon's "sonvex_mic"), so audio tests running at the same
// time cannot mix into the recording.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/server/event_sink_fake.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "tests/e2e/child_process.hpp"

namespace sonvex_e2e {
namespace {

using namespace std::chrono_literals;
using sonvex_core::server::ServerService;

constexpr int kRateHz = 48000;
constexpr std::size_t kGapLimitFrames = kRateHz / 50;  // 20 ms
constexpr std::size_t kEdgeFrames = kRateHz / 10;      // 100 ms skipped at each end

// A null sink of this test's own, loaded for its lifetime.
class PrivateNullSink {
 public:
  PrivateNullSink() : name_(fmt::format("sonvex_e2e_{}", ::getpid())) {
    auto loaded =
        run_child({"pactl", "load-module", "module-null-sink", fmt::format("sink_name={}", name_),
                   "rate=48000", "channels=2",
                   fmt::format("sink_properties=device.description=SonvexE2E{}", ::getpid())},
                  5s);
    if (loaded.exit_code != 0) {
      ADD_FAILURE() << "pactl load-module: " << loaded.output;
      return;
    }
    module_ = loaded.output.substr(0, loaded.output.find_first_not_of("0123456789"));
  }
  ~PrivateNullSink() {
    if (!module_.empty()) (void)run_child({"pactl", "unload-module", module_}, 5s);
  }
  PrivateNullSink(const PrivateNullSink&) = delete;
  PrivateNullSink& operator=(const PrivateNullSink&) = delete;

  [[nodiscard]] bool loaded() const { return !module_.empty(); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string module_;
};

// Records the monitor of a null sink in a thread of its own.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const std::string& sink) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRateHz, 1};
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.fragsize = 480 * sizeof(float);
    int error = 0;
    const auto monitor = sink + ".monitor";
    pa_ = pa_simple_new(nullptr, "sonvex-e2e", PA_STREAM_RECORD, monitor.c_str(), "monitor",
                        &format, nullptr, &attr, &error);
    if (!pa_) {
      ADD_FAILURE() << "cannot record " << monitor << ": " << pa_strerror(error);
      return;
    }
    thread_ = std::thread([this] {
      std::vector<float> block(480);
      while (!stop_) {
        int error = 0;
        if (pa_simple_read(pa_, block.data(), block.size() * sizeof(float), &error) < 0) break;
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), block.begin(), block.end());
      }
    });
  }
  ~MonitorRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
  }

  // Whether the monitor delivers (a null sink's monitor may take a moment to start).
  bool wait_until_running(std::chrono::milliseconds limit) {
    return sonvex_core::runtime::testing::poll_until(
        [this] {
          std::lock_guard lock(mutex_);
          return !samples_.empty();
        },
        limit);
  }

  std::vector<float> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
  }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<float> samples_;  // guarded by mutex_
};

double tone_power(std::span<const float> x, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / kRateHz;
  double re = 0, im = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    re += x[n] * std::cos(w * double(n));
    im -= x[n] * std::sin(w * double(n));
  }
  // A sine of amplitude A gives A^2 / 4 here.
  return (re * re + im * im) / (double(x.size()) * double(x.size()));
}

struct ToneCheck {
  std::size_t tone_frames = 0;
  std::size_t longest_gap_frames = 0;
  double rms = 0;
  double power_440 = 0;
  double power_1000 = 0;
};

// The span from the first to the last loud sample, minus 100 ms at each end; in it, the
// longest run of near-silent samples (a 440 Hz sine is near zero for far less than 1 ms).
ToneCheck check_tone(const std::vector<float>& recorded) {
  ToneCheck check;
  auto loud = [](float v) { return std::abs(v) > 0.2f; };
  const auto first = std::find_if(recorded.begin(), recorded.end(), loud);
  const auto last = std::find_if(recorded.rbegin(), recorded.rend(), loud);
  if (first == recorded.end()) return check;
  std::size_t begin = std::size_t(first - recorded.begin()) + kEdgeFrames;
  std::size_t end = recorded.size() - std::size_t(last - recorded.rbegin()) - kEdgeFrames;
  if (end <= begin) return check;
  check.tone_frames = end - begin + 2 * kEdgeFrames;
  std::span<const float> span(recorded.data() + begin, end - begin);
  std::size_t run = 0;
  double energy = 0;
  for (float v : span) {
    run = std::abs(v) < 0.02f ? run + 1 : 0;
    check.longest_gap_frames = std::max(check.longest_gap_frames, run);
    energy += double(v) * v;
  }
  check.rms = std::sqrt(energy / double(span.size()));
  check.power_440 = tone_power(span, 440);
  check.power_1000 = tone_power(span, 1000);
  return check;
}

TEST(EndToEndLive, AToneFromThePhoneReachesTheVirtualMicrophoneOnEveryRoad) {
  if (!std::getenv("SONVEX_TEST_PULSE")) {
    GTEST_SKIP() << "no private PulseAudio daemon (run through ./dev test)";
  }
  PrivateNullSink sink_device;
  ASSERT_TRUE(sink_device.loaded());
  sonvex_core::testing::ScopedConfigDir config;
  sonvex_core::runtime::Runtime rt(sonvex_core::runtime::RuntimeOptions{.worker_threads = 4});
  auto sink = std::make_shared<sonvex_core::server::RecordingEventSink>();
  auto state = sonvex_core::server::ServerState::create(
      sink, std::make_shared<sonvex_core::plugins::NullFrontendServices>(), std::nullopt);
  const auto port = sonvex_core::transport::testing::free_port_pair();
  auto started =
      rt.block_on(ServerService::start(state, port, "wifi", "127.0.0.1", sink_device.name()));
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error() : "");

  struct Road {
    const char* transport;
    const char* codec;
  };
  for (const Road road :
       {Road{"tcp", "opus"}, Road{"tcp", "pcm16"}, Road{"udp", "opus"}, Road{"udp", "pcm16"}}) {
    SCOPED_TRACE(fmt::format("{} {}", road.transport, road.codec));
    MonitorRecorder recorder(sink_device.name());
    ASSERT_TRUE(recorder.wait_until_running(5s));
    auto phone = run_phone_sim({"--port", std::to_string(port), "--transport", road.transport,
                                "--codec", road.codec, "--tone", "440", "--amplitude", "0.5",
                                "--duration", "2", "--frame-ms", "20", "--linger", "0.8"},
                               15s);
    ASSERT_EQ(phone.exit_code, 0) << phone.output;
    auto check = check_tone(recorder.take());
    EXPECT_GE(check.tone_frames, std::size_t(kRateHz * 18 / 10)) << phone.output;
    EXPECT_LE(check.longest_gap_frames, kGapLimitFrames);
    EXPECT_NEAR(check.rms, 0.354, 0.08);
    EXPECT_GT(check.power_440, 0.03);
    EXPECT_LT(check.power_1000, check.power_440 / 100);
  }
  EXPECT_GE(sink->count<sonvex_core::server::calls::DeviceConnected>(), 4u);

  auto stopped = rt.block_on(ServerService::stop(state));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, sonvex_core::server::ServiceAnswer("Server stopped"));
  state->shutdown_output();
}

}  // namespace
}  // namespace sonvex_e2e
