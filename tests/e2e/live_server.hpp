#pragma once
// The live-audio end-to-end tests' fixtures: a private null sink as the virtual
// microphone, a recorder of its monitor, and the server running on it.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "tests/e2e/child_process.hpp"
#include "tests/tools/tone_check.hpp"

namespace sonvex_e2e {

using namespace std::chrono_literals;
using sonvex_core::server::ServerService;
using sonvex_tests::tone::kLoud;
using sonvex_tests::tone::kRateHz;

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
    // The left channel as it is: PipeWire's down-mix of stereo to mono adds 3 dB.
    pa_channel_map left{};
    left.channels = 1;
    left.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    pa_ = pa_simple_new(nullptr, "sonvex-e2e", PA_STREAM_RECORD, monitor.c_str(), "monitor",
                        &format, &left, &attr, &error);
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
        for (float v : block) {
          if (std::abs(v) > kLoud) {
            if (!first_loud_) first_loud_ = samples_.size();
            end_loud_ = samples_.size() + 1;
          }
          samples_.push_back(v);
        }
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

  // Frames from the first to the last loud sample so far, and frames recorded since.
  struct Heard {
    std::size_t tone_frames = 0;
    std::size_t after_frames = 0;
  };
  Heard heard() {
    std::lock_guard lock(mutex_);
    if (!first_loud_) return {};
    return {end_loud_ - *first_loud_, samples_.size() - end_loud_};
  }

  // Frames recorded so far.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

  std::vector<float> take() {
    std::lock_guard lock(mutex_);
    first_loud_.reset();
    end_loud_ = 0;
    return std::exchange(samples_, {});
  }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<float> samples_;             // guarded by mutex_
  std::optional<std::size_t> first_loud_;  // guarded by mutex_
  std::size_t end_loud_ = 0;               // guarded by mutex_; one past the last loud sample
};

// The server of a test on its own null sink; the product's limits throughout.
class ToneServer {
 public:
  ToneServer() {
    if (!sink_device_.loaded()) return;
    state_ = sonvex_core::server::ServerState::create(
        events_, std::make_shared<sonvex_core::plugins::NullFrontendServices>(), std::nullopt);
    auto started =
        rt_.block_on(ServerService::start(state_, port_, "wifi", "127.0.0.1", sink_device_.name()));
    started_ = started && *started;
    EXPECT_TRUE(started_) << (started && !*started ? started->error() : "");
  }
  ~ToneServer() {
    if (!state_) return;
    if (started_) {
      auto stopped = rt_.block_on(ServerService::stop(state_));
      EXPECT_TRUE(stopped && *stopped == "Server stopped");
    }
    state_->shutdown_output();
  }
  ToneServer(const ToneServer&) = delete;
  ToneServer& operator=(const ToneServer&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& sink() const { return sink_device_.name(); }
  [[nodiscard]] const std::filesystem::path& scratch() const { return config_.root(); }
  [[nodiscard]] sonvex_core::server::ServerState& state() { return *state_; }
  [[nodiscard]] sonvex_core::session::RecordingEventSink& events() { return *events_; }

 private:
  PrivateNullSink sink_device_;
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_core::runtime::Runtime rt_{sonvex_core::runtime::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<sonvex_core::session::RecordingEventSink> events_ =
      std::make_shared<sonvex_core::session::RecordingEventSink>();
  std::shared_ptr<sonvex_core::server::ServerState> state_;
  std::uint16_t port_ = sonvex_core::transport::testing::free_port_pair();
  bool started_ = false;
};

}  // namespace sonvex_e2e
