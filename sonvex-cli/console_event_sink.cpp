/*
 * Turns server events into tagged text and hands it to a shared console writer. Handlers format
 * their text and pass it to line(), which moves it on with a kind: Important by default, Routine
 * for the stats and level handlers. Those same two return early when quiet is set. The members are
 * const after construction, so handlers on different threads share nothing here that changes.
 */
#include "sonvex-cli/console_event_sink.hpp"

#include <fmt/format.h>

namespace sonvex_cli {

using namespace sonvex_core::session;

void ConsoleEventSink::line(std::string text, Line kind) { out_->write(std::move(text), kind); }

void ConsoleEventSink::device_connected(const DeviceInfo& info) {
  line(fmt::format("[mic] connected: {} ({})\n", info.name, info.ip));
}

void ConsoleEventSink::device_disconnected() { line("[mic] disconnected\n"); }

void ConsoleEventSink::audio_metrics(const AudioMetrics& metrics) {
  if (quiet_) return;
  // The loss is already a percentage.
  // Drops by reason, only those that happened: "dropped 3 (late 2, channel_full 1)".
  std::string dropped = fmt::format(" dropped {}", metrics.drops.total());
  // With no drops the line ends in " dropped 0" and has no bracket.
  if (metrics.drops.total() > 0) {
    // Opens the bracket before the first reason printed and becomes a comma after it. Reasons
    // follow the enum's index order, so Late 2 and ChannelFull 1 give " (channel_full 1, late 2)".
    const char* sep = " (";
    for (std::size_t i = 0; i < sonvex_core::session::kDropReasonCount; ++i) {
      if (metrics.drops.counts[i] == 0) continue;
      dropped += fmt::format(
          "{}{} {}", sep,
          sonvex_core::session::drop_reason_name(static_cast<sonvex_core::session::DropReason>(i)),
          metrics.drops.counts[i]);
      sep = ", ";
    }
    dropped += ")";
  }
  line(fmt::format("[stats] latency {} ms (network {} ms) buffer {} ms jitter {:.1f} ms loss "
                   "{:.2f}%{}\n",
                   metrics.latency_ms, metrics.network_latency_ms, metrics.buffer_duration_ms,
                   metrics.jitter_ms, metrics.packet_loss_rate, dropped),
       Line::Routine);
}

void ConsoleEventSink::udp_audio_warning() {
  line("[warn] no UDP audio for a while - check network connection\n");
}

void ConsoleEventSink::mute_state_changed(bool muted) {
  line(fmt::format("[mic] muted: {}\n", muted));
}

void ConsoleEventSink::audio_level(std::uint32_t level) {
  if (quiet_) return;
  line(fmt::format("[level] {}\n", level), Line::Routine);
}

// Spectra have no text form, so both vectors are dropped even when quiet is off.
void ConsoleEventSink::audio_spectrum(std::vector<float>, std::vector<float>) {}

void ConsoleEventSink::server_stopped() { line("[server] stopped\n"); }

void ConsoleEventSink::web_client_count(std::size_t count) {
  line(fmt::format("[web] clients: {}\n", count));
}

void ConsoleEventSink::virtual_audio_install_progress(std::string text) {
  line(fmt::format("[install] {}\n", text));
}

void ConsoleEventSink::aec_status_changed(AecStatus status) {
  // Enabled wins over a reason that is still set. A status that is off and has no reason prints
  // nothing.
  if (status.available && status.enabled) {
    line("[aec] enabled\n");
  } else if (status.reason) {
    line(fmt::format("[warn] AEC disabled: {}\n", *status.reason));
  }
}

void ConsoleEventSink::monitoring_enabled_changed(bool enabled) {
  line(fmt::format("[monitor] {}\n", enabled ? "on" : "off"));
}

void ConsoleEventSink::plugin_download_progress(const PluginDownloadProgress& progress) {
  // Reports of a running download are skipped, so only the one with done set gives a line.
  if (!progress.done) return;
  line(fmt::format("[plugins] downloaded {} ({} bytes)\n", progress.id, progress.downloaded));
}

}  // namespace sonvex_cli
