/*
 * Turns server callbacks into TuiEvents and queues them for the screen loop. Most callbacks go
 * straight to send; level and spectrum first ask pass, each with its own window, so neither can
 * hold the other back. Window times are milliseconds since the sink was built.
 */
#include "sonvex-tui/event_sink.hpp"

#include <algorithm>
#include <limits>

namespace sonvex_tui {

namespace session = sonvex_core::session;

// origin_ calls clock_, so clock_ must stay declared before it in the class: members are
// initialized in declaration order.
TuiEventSink::TuiEventSink(EventSender sender, Clock clock)
    : sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      origin_(clock_()) {}

bool TuiEventSink::pass(std::atomic<std::uint64_t>& next_ms) {
  const auto elapsed = clock_() - origin_;
  // A clock reading before the origin counts as 0, as a negative value would become huge when made
  // unsigned.
  const std::uint64_t now =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::uint64_t next = next_ms.load();
  if (now < next) return false;
  // Of several threads that read the same next, one exchange succeeds; the others fail and drop
  // their message without retrying. A send at 0 sets 70, so 69 is refused and 70 passes and sets
  // 140.
  return next_ms.compare_exchange_strong(next, now + kThrottleMs);
}

void TuiEventSink::send(TuiEvent event) {
  (void)sender_.send(std::move(event));  // the screen loop has ended: dropped
}

void TuiEventSink::device_connected(const session::DeviceInfo& info) {
  send(tui_event::Connected{info});
}
void TuiEventSink::device_disconnected() { send(tui_event::Disconnected{}); }
void TuiEventSink::audio_metrics(const session::AudioMetrics& metrics) {
  send(tui_event::Metrics{metrics});
}
void TuiEventSink::udp_audio_warning() { send(tui_event::UdpWarning{}); }
void TuiEventSink::mute_state_changed(bool muted) { send(tui_event::Muted{muted}); }
void TuiEventSink::audio_level(std::uint32_t level) {
  if (pass(level_next_ms_)) send(tui_event::Level{level});
}
void TuiEventSink::audio_spectrum(std::vector<float> raw, std::vector<float> processed) {
  if (pass(spectrum_next_ms_)) send(tui_event::Spectrum{std::move(raw), std::move(processed)});
}
void TuiEventSink::server_stopped() { send(tui_event::ServerStopped{}); }
void TuiEventSink::web_client_count(std::size_t count) {
  // Clamped, since a plain cast would wrap 4294967296 clients to 0.
  send(tui_event::WebClients{static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()))});
}
void TuiEventSink::virtual_audio_install_progress(std::string text) {
  send(tui_event::InstallProgress{std::move(text)});
}
void TuiEventSink::aec_status_changed(session::AecStatus status) {
  send(tui_event::Aec{std::move(status)});
}
void TuiEventSink::monitoring_enabled_changed(bool) {}
void TuiEventSink::plugin_download_progress(const session::PluginDownloadProgress&) {}

}  // namespace sonvex_tui
