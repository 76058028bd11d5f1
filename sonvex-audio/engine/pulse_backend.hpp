#pragma once
// The audio device layer over the PulseAudio client API (PipeWire serves the same API
// through pipewire-pulse).
//
// Devices are sinks: the id is the sink's unique name, the name its description.
// Queries connect, ask and disconnect on the calling thread, with deadlines; with no
// server they fail at once with DeviceErrorCode::ServerUnavailable (a server is never
// spawned). Each output stream has a connection and a threaded main loop of its own,
// whose thread runs the data callback; a stream never moves to another sink, so a
// vanished sink shows as a stream error.
#include "sonvex-audio/engine/device.hpp"

namespace sonvex_audio::engine {

// Thread: any; see DeviceBackend.
class PulseBackend final : public DeviceBackend {
 public:
  struct Options {
    // Target latency of an output stream; the data callback runs about every third of it.
    std::chrono::milliseconds stream_latency{30};
    // Fragment size of the loopback capture.
    std::chrono::milliseconds capture_fragment{10};
  };

  PulseBackend() : PulseBackend(Options{}) {}
  explicit PulseBackend(Options options) : options_(options) {}

  std::expected<std::vector<Device>, DeviceError> output_devices() override;
  std::optional<Device> default_output_device() override;
  std::expected<DeviceConfig, DeviceError> default_config(const Device& device) override;
  std::expected<std::unique_ptr<OutputStream>, DeviceError> build_output_stream(
      const Device& device, const DeviceConfig& config,
      std::unique_ptr<StreamCallbacks> callbacks) override;
  std::expected<std::unique_ptr<CaptureStream>, DeviceError> open_loopback_capture() override;

 private:
  const Options options_;
};

}  // namespace sonvex_audio::engine
