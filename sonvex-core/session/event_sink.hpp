#pragma once
// Everything the server tells a front end goes through ServerEventSink: each
// front end implements it (desktop events, console lines, terminal screen) and
// hands it to the server state as a shared object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/aec_status_reason.hpp"
#include "sonvex-core/session/client_platform.hpp"
#include "sonvex-core/session/drop_counts.hpp"

namespace sonvex_core::session {

// The phone or browser that connected.
struct DeviceInfo {
  std::string name;
  std::string ip;             // address without port, or a fixed text for a browser
  std::uint32_t latency = 0;  // nominal, ms, set by the transport
  ClientPlatform platform = ClientPlatform::Unknown;
  bool operator==(const DeviceInfo&) const = default;
};

// The stream's measurements, once per statistics tick.
struct AudioMetrics {
  std::int32_t bitrate = 0;             // bits per second received
  std::int32_t sample_rate = 0;         // Hz, of the last packet
  std::int64_t latency_ms = 0;          // network latency plus buffer duration
  std::int64_t network_latency_ms = 0;  // smoothed round-trip time
  double packet_loss_rate = 0.0;        // percent, 0 to 100
  double jitter_ms = 0.0;
  std::int64_t buffer_duration_ms = 0;  // assumed for the transport
  DropTotals drops{};                   // what the voice's path dropped, per reason
  bool operator==(const AudioMetrics&) const = default;
};

// Echo-cancellation state. A reason never accompanies enabled.
struct AecStatus {
  bool available = false;  // can run on this system and stream
  bool enabled = false;    // can run and aecEnabled is on
  // Why not; none when nothing stands in the way.
  std::optional<sonvex_audio::dsp::AecStatusReason> reason;
  bool operator==(const AecStatus&) const = default;
};

struct PluginDownloadProgress {
  std::string id;                // the plugin's id
  std::uint64_t downloaded = 0;  // bytes so far
  std::uint64_t total = 0;       // bytes expected
  bool done = false;
  bool operator==(const PluginDownloadProgress&) const = default;
};

// Thread: any but the audio thread, which never calls a front end. Calls come at
// once, unordered between threads, from:
//   - runtime workers: the transports (connection, metrics, mute, UDP warning, web
//     clients);
//   - the session's events thread (audio_level, audio_spectrum and aec_status_changed,
//     at most every 20 ms, the audio thread's latest values);
//   - the thread that runs a start or stop (server_stopped), plugin and install work
//     (download and install progress), and the settings operations (monitoring).
// Implementations are safe to call concurrently and return quickly: they queue or
// print without waiting on a user interface. A call that blocks briefly holds up only
// its caller (a worker, or the events thread, whose values meanwhile go unseen), never
// the audio; one that blocks for good keeps its caller: a transport's call the
// runtime's worker, an audio event's call only the events thread, which the stop
// leaves behind. Arguments passed by reference stay with the caller.
class ServerEventSink {
 public:
  virtual ~ServerEventSink() = default;

  virtual void device_connected(const DeviceInfo& info) = 0;
  virtual void device_disconnected() = 0;
  virtual void audio_metrics(const AudioMetrics& metrics) = 0;
  // At most once per connection.
  virtual void udp_audio_warning() = 0;
  virtual void mute_state_changed(bool muted) = 0;
  // 0 to 100.
  virtual void audio_level(std::uint32_t level) = 0;
  // Level bars, raw then processed; handed over.
  virtual void audio_spectrum(std::vector<float> raw, std::vector<float> processed) = 0;
  // Only after a stop that ended a running session.
  virtual void server_stopped() = 0;
  // Browser clients connected now.
  virtual void web_client_count(std::size_t count) = 0;
  virtual void virtual_audio_install_progress(std::string text) = 0;
  virtual void aec_status_changed(AecStatus status) = 0;
  virtual void monitoring_enabled_changed(bool enabled) = 0;
  virtual void plugin_download_progress(const PluginDownloadProgress& progress) = 0;

 protected:
  ServerEventSink() = default;
  ServerEventSink(const ServerEventSink&) = default;
  ServerEventSink& operator=(const ServerEventSink&) = default;
};

}  // namespace sonvex_core::session
