#pragma once
// A scripted audio device layer: devices, default device, formats and failures are set
// by the caller, and streams play only when pumped, either by the caller (tests) or by
// a clock thread of their own (a null output for running without a sound server).
//
//   auto fake = std::make_shared<FakeBackend>();
//   fake->set_devices({{"mic", "Sonvex Virtual Microphone", {48000, 2, SampleFormat::F32}}});
//   AudioEngine engine(muted, fake);
//   (void)engine.start(std::nullopt, 300);
//   auto played = fake->last_stream()->pump(480);   // one 10 ms callback
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-audio/engine/device.hpp"

namespace sonvex_audio::engine {

// One stream built by the fake. Shared between the stream handle (owned by the engine)
// and the test; dropping the handle destroys the callbacks and marks it closed.
// Thread: any; calls are serialised by its mutex.
class FakeStream {
 public:
  // `record` keeps every produced sample for played(); a clocked stream does not.
  FakeStream(Device device, DeviceConfig config, std::unique_ptr<StreamCallbacks> callbacks,
             bool record = true);

  // Runs one data callback for `frames` frames and returns what it produced (as f32;
  // 16-bit samples are scaled by 1/32768). Nothing happens once closed or before play.
  std::vector<float> pump(std::size_t frames);
  // Every sample the stream has produced so far, 16-bit ones as raw values.
  [[nodiscard]] std::vector<float> played() const;
  [[nodiscard]] std::vector<std::int16_t> played_i16() const;
  // Runs the error callback, as a failing sound system would.
  void fail(std::string_view text);
  // Counts underrun episodes, as a sound system starved of the stream's data would.
  void force_underruns(std::uint64_t episodes = 1);
  [[nodiscard]] std::uint64_t underruns() const;
  // The target latency: kInitialLatency until a request, then whatever was asked.
  [[nodiscard]] std::chrono::milliseconds latency() const;
  void request_latency(std::chrono::milliseconds latency);
  // A paused stream runs no callback when pumped; pause() and resume() are counted.
  void pause();
  void resume();
  [[nodiscard]] std::uint64_t pauses() const;
  [[nodiscard]] std::uint64_t resumes() const;

  static constexpr std::chrono::milliseconds kInitialLatency{30};

  [[nodiscard]] const Device& device() const { return device_; }
  [[nodiscard]] const DeviceConfig& config() const { return config_; }
  [[nodiscard]] bool is_playing() const;
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::uint64_t callbacks() const;

  // For the stream handle.
  void set_playing();
  void close();

 private:
  const Device device_;
  const DeviceConfig config_;
  const bool record_;
  mutable std::mutex mutex_;
  std::unique_ptr<StreamCallbacks> callbacks_;           // guarded by mutex_; null once closed
  bool playing_ = false;                                 // guarded by mutex_
  std::uint64_t callback_count_ = 0;                     // guarded by mutex_
  std::atomic<std::uint64_t> underruns_{0};              // read by writers as a real stream's is
  bool paused_ = false;                                  // guarded by mutex_
  std::uint64_t pauses_ = 0;                             // guarded by mutex_
  std::uint64_t resumes_ = 0;                            // guarded by mutex_
  std::chrono::milliseconds latency_ = kInitialLatency;  // guarded by mutex_
  std::vector<float> played_f32_;                        // guarded by mutex_
  std::vector<std::int16_t> played_i16_;                 // guarded by mutex_
  std::vector<float> scratch_f32_;                       // guarded by mutex_
  std::vector<std::int16_t> scratch_i16_;                // guarded by mutex_
};

struct FakeDevice {
  std::string id;
  std::optional<std::string> name;
  DeviceConfig config{};
  std::optional<DeviceError> config_error{};
};

// Scripted speaker capture: each read hands out the next packet, or reports nothing
// (idle) when none is queued, or the error once one is set.
struct FakeCaptureScript {
  CaptureInfo info{};
  std::optional<DeviceError> open_error{};
  std::deque<std::vector<float>> packets{};
  std::optional<DeviceError> read_error{};  // reported once the packets ran out
};

// Thread: any; every member is guarded by one mutex.
class FakeBackend final : public DeviceBackend {
 public:
  struct Options {
    // When set, every stream that plays is pumped by a clock thread of its own with
    // `clock_period` worth of frames per callback, so it runs like a real device.
    bool clocked = false;
    std::chrono::milliseconds clock_period{10};
    // Whether streams pumped by the caller keep what they produced for played(); off
    // for runs of many minutes. Clocked streams never keep it.
    bool record = true;
  };

  FakeBackend() : FakeBackend(Options{}) {}
  explicit FakeBackend(Options options);
  ~FakeBackend() override;

  void set_devices(std::vector<FakeDevice> devices);
  // The default device by id; none for a system without one.
  void set_default(std::optional<std::string> id);
  void set_enumeration_error(std::optional<DeviceError> error);
  // The next builds (or plays) fail with the error until cleared.
  void set_build_error(std::optional<DeviceError> error);
  void set_play_error(std::optional<DeviceError> error);
  void set_capture(FakeCaptureScript script);
  // Adds packets to the capture script (also while a capture runs).
  void push_capture_packet(std::vector<float> packet);

  // Every stream built so far, oldest first.
  [[nodiscard]] std::vector<std::shared_ptr<FakeStream>> streams() const;
  // The newest stream built, or null.
  [[nodiscard]] std::shared_ptr<FakeStream> last_stream() const;
  // The newest stream built on a device, or null.
  [[nodiscard]] std::shared_ptr<FakeStream> last_stream_on(std::string_view device_id) const;
  [[nodiscard]] std::size_t build_count() const;

  std::expected<std::vector<Device>, DeviceError> output_devices() override;
  std::optional<Device> default_output_device() override;
  std::expected<DeviceConfig, DeviceError> default_config(const Device& device) override;
  std::expected<std::unique_ptr<OutputStream>, DeviceError> build_output_stream(
      const Device& device, const DeviceConfig& config,
      std::unique_ptr<StreamCallbacks> callbacks) override;
  std::expected<std::unique_ptr<CaptureStream>, DeviceError> open_loopback_capture() override;

  // For the capture stream: the next packet, waiting at most `timeout` for one; none
  // when nothing arrived.
  std::expected<std::optional<std::vector<float>>, DeviceError> next_capture_packet(
      std::chrono::milliseconds timeout);

 private:
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable capture_arrived_;
  std::vector<FakeDevice> devices_;                   // guarded by mutex_
  std::optional<std::string> default_id_;             // guarded by mutex_
  std::optional<DeviceError> enumeration_error_;      // guarded by mutex_
  std::optional<DeviceError> build_error_;            // guarded by mutex_
  std::optional<DeviceError> play_error_;             // guarded by mutex_
  FakeCaptureScript capture_;                         // guarded by mutex_
  std::vector<std::shared_ptr<FakeStream>> streams_;  // guarded by mutex_
};

// A device layer with one device, "Null Output" (48 kHz stereo f32), whose streams run
// on their own clock and play into nothing; for running without a sound server.
[[nodiscard]] std::shared_ptr<DeviceBackend> make_null_backend();

}  // namespace sonvex_audio::engine
