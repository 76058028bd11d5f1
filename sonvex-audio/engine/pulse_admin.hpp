#pragma once
// Changes to the PulseAudio server's set of devices: creating and removing a null sink
// (the Linux virtual microphone) and listing who plays where.
// Thread: any; each call connects, acts and disconnects, with deadlines.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/engine/device.hpp"

namespace sonvex_audio::engine::pulse_admin {

struct NullSinkSpec {
  std::string sink_name;    // unique; only letters, digits, '_', '-' and '.'
  std::string description;  // what users see; any text without double quotes or backslashes
  std::uint32_t sample_rate_hz = 48000;
  std::uint32_t channels = 2;
};

// Loads module-null-sink with the given sink settings; returns the module index.
[[nodiscard]] std::expected<std::uint32_t, DeviceError> load_null_sink(const NullSinkSpec& spec);
[[nodiscard]] std::expected<void, DeviceError> unload_module(std::uint32_t module_index);

struct PlaybackStream {
  std::uint32_t index = 0;
  std::string sink_name;   // the sink it plays into
  std::string process_id;  // of the client that plays it ("" when unknown)
};

[[nodiscard]] std::expected<std::vector<PlaybackStream>, DeviceError> playback_streams();

}  // namespace sonvex_audio::engine::pulse_admin
