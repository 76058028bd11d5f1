#pragma once
// What travels to the screen loop: the server's events and finished log
// lines, in arrival order, over one unbounded channel with one receiver.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sonvex-core/runtime/unbounded_channel.hpp"
#include "sonvex-core/session/event_sink.hpp"

namespace sonvex_tui {

namespace tui_event {
struct Connected {
  sonvex_core::session::DeviceInfo device;
};
struct Disconnected {};
struct Metrics {
  sonvex_core::session::AudioMetrics metrics;
};
struct UdpWarning {};
struct Muted {
  bool muted = false;
};
struct Level {
  std::uint32_t level = 0;
};
struct Spectrum {
  std::vector<float> raw;
  std::vector<float> processed;
};
struct ServerStopped {};
struct WebClients {
  std::uint32_t count = 0;
};
struct InstallProgress {
  std::string text;
};
struct Aec {
  sonvex_core::session::AecStatus status;
};
// One complete log line: tag, blank, message.
struct Log {
  std::string line;
};
}  // namespace tui_event

using TuiEvent = std::variant<tui_event::Connected, tui_event::Disconnected, tui_event::Metrics,
                              tui_event::UdpWarning, tui_event::Muted, tui_event::Level,
                              tui_event::Spectrum, tui_event::ServerStopped, tui_event::WebClients,
                              tui_event::InstallProgress, tui_event::Aec, tui_event::Log>;

using EventSender = sonvex_core::runtime::UnboundedSender<TuiEvent>;
using EventReceiver = sonvex_core::runtime::UnboundedReceiver<TuiEvent>;

}  // namespace sonvex_tui
