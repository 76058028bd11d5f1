#pragma once
// The server's events as messages for the screen loop. Level and spectrum come
// with the audio, far more often than a screen redraws: each passes at most
// once per 70 ms window (a window opens at each message sent; what falls inside
// is dropped for good). Monitoring changes and plugin download progress give
// nothing. A message the screen loop can no longer take is dropped.
//
// Thread: any, concurrently; no lock (one compare-and-swap per throttle).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "sonvex-tui/event.hpp"

namespace sonvex_tui {

class TuiEventSink final : public sonvex_core::session::ServerEventSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::uint64_t kThrottleMs = 70;

  explicit TuiEventSink(EventSender sender, Clock clock = nullptr);

  void device_connected(const sonvex_core::session::DeviceInfo& info) override;
  void device_disconnected() override;
  void audio_metrics(const sonvex_core::session::AudioMetrics& metrics) override;
  void udp_audio_warning() override;
  void mute_state_changed(bool muted) override;
  void audio_level(std::uint32_t level) override;
  void audio_spectrum(std::vector<float> raw, std::vector<float> processed) override;
  void server_stopped() override;
  void web_client_count(std::size_t count) override;
  void virtual_audio_install_progress(std::string text) override;
  void aec_status_changed(sonvex_core::session::AecStatus status) override;
  void monitoring_enabled_changed(bool enabled) override;
  void plugin_download_progress(const sonvex_core::session::PluginDownloadProgress&) override;

 private:
  // Whether a message may pass now; opens the next window when it may.
  bool pass(std::atomic<std::uint64_t>& next_ms);
  void send(TuiEvent event);

  // Shared by every calling thread: a send only takes the channel's own lock.
  EventSender sender_;
  Clock clock_;
  std::chrono::steady_clock::time_point origin_;
  std::atomic<std::uint64_t> level_next_ms_{0};
  std::atomic<std::uint64_t> spectrum_next_ms_{0};
};

}  // namespace sonvex_tui
