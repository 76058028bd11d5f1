#pragma once
// The server's events as console lines: each event the server reports becomes
// at most one line on standard output, with a bracketed tag first ("[mic]",
// "[stats]", "[level]", …). Quiet leaves out the two lines that arrive every
// second while a phone streams, "[level]" and "[stats]".
//
// Thread: any; each line is written whole by one call and flushed, so lines
// of different threads never mix.
#include <cstdio>

#include "sonvex-core/server/event_sink.hpp"

namespace sonvex_cli {

class ConsoleEventSink final : public sonvex_core::server::ServerEventSink {
 public:
  explicit ConsoleEventSink(bool quiet, std::FILE* out = stdout) : quiet_(quiet), out_(out) {}

  void device_connected(const sonvex_core::server::DeviceInfo& info) override;
  void device_disconnected() override;
  void audio_metrics(const sonvex_core::server::AudioMetrics& metrics) override;
  void udp_audio_warning() override;
  void mute_state_changed(bool muted) override;
  void audio_level(std::uint32_t level) override;
  void audio_spectrum(std::vector<float> raw, std::vector<float> processed) override;
  void server_stopped() override;
  void web_client_count(std::size_t count) override;
  void virtual_audio_install_progress(std::string text) override;
  void aec_status_changed(sonvex_core::server::AecStatus status) override;
  void monitoring_enabled_changed(bool enabled) override;
  void plugin_download_progress(
      const sonvex_core::server::PluginDownloadProgress& progress) override;

 private:
  void line(std::string_view text);

  const bool quiet_;
  std::FILE* const out_;
};

}  // namespace sonvex_cli
