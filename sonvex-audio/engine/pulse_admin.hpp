#pragma once
// Changes to the PulseAudio server's set of devices: creating and removing a null sink
// (the Linux virtual microphone) and a source remapped from its monitor, and listing
// the server, its sources and who plays where.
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

struct RemapSourceSpec {
  std::string source_name;  // as NullSinkSpec::sink_name
  std::string description;  // as NullSinkSpec::description
  std::string master;       // the source it reads, e.g. "sonvex_mic.monitor"; a valid name
};

// Loads module-remap-source: an ordinary input source over the master, for applications
// that hide monitors. Returns the module index.
[[nodiscard]] std::expected<std::uint32_t, DeviceError> load_remap_source(
    const RemapSourceSpec& spec);
[[nodiscard]] std::expected<void, DeviceError> unload_module(std::uint32_t module_index);

struct PlaybackStream {
  std::uint32_t index = 0;
  std::string sink_name;   // the sink it plays into
  std::string process_id;  // of the client that plays it ("" when unknown)
};

[[nodiscard]] std::expected<std::vector<PlaybackStream>, DeviceError> playback_streams();

// The server's own name: "pulseaudio", or one holding "PipeWire" for pipewire-pulse.
[[nodiscard]] std::expected<std::string, DeviceError> server_name();

// Input sources (monitors included): the id is the source name, the name its description.
[[nodiscard]] std::expected<std::vector<Device>, DeviceError> sources();

}  // namespace sonvex_audio::engine::pulse_admin
