#pragma once
// The audio device layer: what the output engine and the speaker loopback need of
// the sound system. The real backend talks to PulseAudio (or PipeWire through
// pipewire-pulse), see pulse_backend.hpp; device_fake.hpp is a scripted stand-in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sonvex_audio::engine {

enum class DeviceErrorCode {
  ServerUnavailable,  // no sound server answers
  NotFound,           // the device or its monitor does not exist (any more)
  Failed,             // any other failure of the sound system
};

struct DeviceError {
  DeviceErrorCode code = DeviceErrorCode::Failed;
  std::string message;  // the sound system's own text, shown to the user
};

enum class SampleFormat { I16, F32, Other };

// A device's default output configuration.
struct DeviceConfig {
  std::uint32_t sample_rate_hz = 48000;
  std::uint16_t channels = 2;
  SampleFormat format = SampleFormat::F32;
};

// One output device as the sound system lists it.
struct Device {
  std::string id;                   // unique within the sound system (a PulseAudio sink name)
  std::optional<std::string> name;  // what users see (a sink description); absent if unreadable
};

// The device's name, or none when the sound system cannot give it.
[[nodiscard]] inline std::optional<std::string> device_name(const Device& device) {
  return device.name;
}

// What a stream calls back into. Exactly one of the fill overloads is used, as the
// stream's sample format says.
class StreamCallbacks {
 public:
  virtual ~StreamCallbacks() = default;
  // Real-time: fills the whole interleaved buffer. Runs on the stream's thread; must not
  // allocate, lock, log or wait.
  virtual void fill(std::span<float> out) = 0;
  virtual void fill(std::span<std::int16_t> out) = 0;
  // Reports a stream failure. Runs on the stream's thread, outside the data path.
  virtual void error(std::string_view text) = 0;
};

// An output stream built on a device. Dropping it stops the stream and releases it;
// its callbacks are destroyed with it, on the dropping thread.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  [[nodiscard]] virtual std::expected<void, DeviceError> play() = 0;

  // Underrun episodes so far: how often the sound system ran out of the stream's
  // data and played a hole. Any thread; cheap (the audio thread reads it per block).
  [[nodiscard]] virtual std::uint64_t underruns() const { return 0; }
  // How much the sound system buffers ahead of playing (its target latency), as last
  // granted; zero when the stream has no such buffer.
  [[nodiscard]] virtual std::chrono::milliseconds latency() const { return {}; }
  // Asks for a new target latency without waiting; latency() shows it once granted.
  virtual void request_latency(std::chrono::milliseconds) {}
  // Stop and start asking for data, without waiting for the sound system's answer (a
  // server may never send one): what it holds of the stream plays on after resume().
  virtual void pause() {}
  virtual void resume() {}
};

struct CaptureInfo {
  std::string device_name;  // the captured output device, for the log
  std::uint32_t sample_rate_hz = 48000;
  std::uint32_t channels = 2;
};

// A capture of what the default output device plays (its monitor), as interleaved f32.
// Thread: the capture thread only.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  [[nodiscard]] virtual const CaptureInfo& info() const = 0;
  // Waits at most `timeout` for captured audio and appends what arrived to out (whole
  // frames). 0 means nothing arrived in time: the device plays nothing.
  [[nodiscard]] virtual std::expected<std::size_t, DeviceError> read(
      std::vector<float>& out, std::chrono::milliseconds timeout) = 0;
};

// Thread: any; calls may block while the sound system answers.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Devices that take output, in the sound system's order.
  [[nodiscard]] virtual std::expected<std::vector<Device>, DeviceError> output_devices() = 0;
  // The system's default output device, if any.
  [[nodiscard]] virtual std::optional<Device> default_output_device() = 0;
  [[nodiscard]] virtual std::expected<DeviceConfig, DeviceError> default_config(
      const Device& device) = 0;
  // Builds a stream for `config` (format I16 or F32) that does not play until play().
  [[nodiscard]] virtual std::expected<std::unique_ptr<OutputStream>, DeviceError>
  build_output_stream(const Device& device, const DeviceConfig& config,
                      std::unique_ptr<StreamCallbacks> callbacks) = 0;
  // Opens a capture of the default output device's monitor.
  [[nodiscard]] virtual std::expected<std::unique_ptr<CaptureStream>, DeviceError>
  open_loopback_capture() = 0;
};

// The backend of this platform: PulseAudio. Cheap; connects per call.
[[nodiscard]] std::shared_ptr<DeviceBackend> default_backend();

}  // namespace sonvex_audio::engine

template <>
struct fmt::formatter<sonvex_audio::engine::DeviceError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_audio::engine::DeviceError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
