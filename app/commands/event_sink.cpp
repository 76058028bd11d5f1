/*
 * Turns server events into named JSON messages and passes them to the application handle. Most
 * DesktopEventSink methods convert their value to JSON text and go through emit_json, which checks
 * the name and logs a failed emission; the spectrum calls the handle directly after looking for
 * the main window. Failures end in the log and are not reported to the caller.
 */
#include "app/commands/event_sink.hpp"

#include <algorithm>
#include <limits>

#include "app/commands/records.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::events {
namespace {

// The logger is fetched on first use and kept; initialisation of a local static is thread-safe,
// which matters because events may arrive on several threads.
const auto& logger() {
  static auto l = sonvex_log::get("sonvex::events");
  return l;
}

// Plain ASCII ranges, so the result does not depend on the locale.
bool event_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  // The empty check is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), event_char);
}

// Only the name is checked. The payload goes out as it is, so callers must pass finished JSON
// text.
void emit_json(app::AppHandle& app, std::string_view event, std::string payload) {
  if (!is_valid_event_name(event)) {
    logger()->warn("failed to emit {}: invalid event name", event);
    return;
  }
  if (auto sent = app.emit(event, std::move(payload)); !sent) {
    logger()->warn("failed to emit {}: {}", event, sent.error());
  }
}

void emit_bool(app::AppHandle& app, std::string_view event, bool value) {
  emit_json(app, event, value ? "true" : "false");
}

void emit_number(app::AppHandle& app, std::string_view event, std::uint32_t value) {
  emit_json(app, event, std::to_string(value));
}

void emit_unit(app::AppHandle& app, std::string_view event) { emit_json(app, event, "null"); }

void DesktopEventSink::device_connected(const sonvex_core::session::DeviceInfo& info) {
  emit_json(*app_, "device-connected", app::compact(app::to_json(info)));
}

void DesktopEventSink::device_disconnected() { emit_unit(*app_, "device-disconnected"); }

void DesktopEventSink::audio_metrics(const sonvex_core::session::AudioMetrics& metrics) {
  emit_json(*app_, "audio-metrics", app::audio_metrics_text(metrics));
}

// This name has underscores where the sink's other events have hyphens; listeners match the exact
// text.
void DesktopEventSink::udp_audio_warning() { emit_unit(*app_, "udp_audio_warning"); }

void DesktopEventSink::mute_state_changed(bool muted) {
  emit_bool(*app_, "mute-state-changed", muted);
}

void DesktopEventSink::audio_level(std::uint32_t level) {
  emit_number(*app_, "audio-level", level);
}

void DesktopEventSink::audio_spectrum(std::vector<float> raw, std::vector<float> processed) {
  // Checked before spectrum_text runs, so no JSON is built while the main window is missing.
  if (!app_->window("main")) return;
  if (auto sent = app_->emit("audio-spectrum", app::spectrum_text(raw, processed)); !sent) {
    logger()->warn("failed to emit audio-spectrum: {}", sent.error());
  }
}

void DesktopEventSink::server_stopped() { emit_unit(*app_, "server-stopped"); }

void DesktopEventSink::web_client_count(std::size_t count) {
  // Clamped before narrowing: a count of 4294967296 is sent as 4294967295, where a bare cast would
  // give 0.
  emit_number(*app_, "web-client-count",
              static_cast<std::uint32_t>(
                  std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max())));
}

void DesktopEventSink::virtual_audio_install_progress(std::string text) {
  // Going through Json adds the quotes and escapes the text, so a quotation mark or line break in
  // it keeps the payload valid.
  emit_json(*app_, "virtual-audio-install-progress", app::compact(app::Json(std::move(text))));
}

void DesktopEventSink::aec_status_changed(sonvex_core::session::AecStatus status) {
  emit_json(*app_, "aec-status-changed", app::compact(app::to_json(status)));
}

void DesktopEventSink::monitoring_enabled_changed(bool enabled) {
  emit_bool(*app_, "monitoring-enabled-changed", enabled);
}

void DesktopEventSink::plugin_download_progress(
    const sonvex_core::session::PluginDownloadProgress& p) {
  emit_json(*app_, "plugin-download-progress", app::compact(app::to_json(p)));
}

}  // namespace sonvex::events
