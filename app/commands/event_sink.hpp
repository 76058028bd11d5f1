#pragma once
// The desktop program's ServerEventSink: every server event becomes one named
// event with a JSON payload to all windows of the shell. It keeps nothing but the
// application handle: no queue, no rate limit. A failed emission is logged as a
// warning and the event is lost.
//
// Thread: any, concurrently; no lock of its own.
// Log target: sonvex::events.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/app_handle.hpp"
#include "sonvex-core/session/event_sink.hpp"

namespace sonvex::events {

// Letters, digits, "-", "/", ":" and "_", at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// Emits payload (a JSON text) to every window; logs "failed to emit {}: {}".
void emit_json(app::AppHandle& app, std::string_view event, std::string payload);
void emit_bool(app::AppHandle& app, std::string_view event, bool value);
void emit_number(app::AppHandle& app, std::string_view event, std::uint32_t value);
void emit_unit(app::AppHandle& app, std::string_view event);

class DesktopEventSink final : public sonvex_core::session::ServerEventSink {
 public:
  explicit DesktopEventSink(std::shared_ptr<app::AppHandle> app) : app_(std::move(app)) {}

  void device_connected(const sonvex_core::session::DeviceInfo& info) override;
  void device_disconnected() override;
  void audio_metrics(const sonvex_core::session::AudioMetrics& metrics) override;
  void udp_audio_warning() override;
  void mute_state_changed(bool muted) override;
  void audio_level(std::uint32_t level) override;
  // Only while a window "main" exists; then to every window.
  void audio_spectrum(std::vector<float> raw, std::vector<float> processed) override;
  void server_stopped() override;
  void web_client_count(std::size_t count) override;
  void virtual_audio_install_progress(std::string text) override;
  void aec_status_changed(sonvex_core::session::AecStatus status) override;
  void monitoring_enabled_changed(bool enabled) override;
  void plugin_download_progress(const sonvex_core::session::PluginDownloadProgress& p) override;

 private:
  const std::shared_ptr<app::AppHandle> app_;
};

}  // namespace sonvex::events
