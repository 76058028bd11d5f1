#pragma once
// The server's events as console lines: each event the server reports becomes
// at most one line on standard output, with a bracketed tag first ("[mic]",
// "[stats]", "[level]", …). Quiet leaves out the two lines that arrive every
// second while a phone streams, "[level]" and "[stats]".
//
// Thread: any; the lines go through a ConsoleWriter, so a stalled console never
// holds up the server, lines of different threads never mix, and "[level]" and
// "[stats]" are the first to go when the console does not keep up.
#include <memory>

#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/terminal/console_writer.hpp"

namespace sonvex_cli {

class ConsoleEventSink final : public sonvex_core::session::ServerEventSink {
 public:
  ConsoleEventSink(bool quiet, std::shared_ptr<sonvex_core::terminal::ConsoleWriter> out)
      : quiet_(quiet), out_(std::move(out)) {}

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
  void plugin_download_progress(
      const sonvex_core::session::PluginDownloadProgress& progress) override;

 private:
  using Line = sonvex_core::terminal::ConsoleWriter::Line;
  void line(std::string text, Line kind = Line::Important);

  const bool quiet_;
  const std::shared_ptr<sonvex_core::terminal::ConsoleWriter> out_;
};

}  // namespace sonvex_cli
