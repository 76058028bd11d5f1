#pragma once
// The events the server hands to plugins (a stand-in carrying the forms the server
// builds today).
#include <string>
#include <variant>

namespace sonvex_core::plugins::events {
struct DeviceConnected {
  std::string mode;   // "wifi", "usb" or "web"
  std::string label;  // e.g. "Sonvex Android"
  bool operator==(const DeviceConnected&) const = default;
};
struct DeviceDisconnected {
  bool operator==(const DeviceDisconnected&) const = default;
};
struct MuteChanged {
  bool muted = false;
  bool operator==(const MuteChanged&) const = default;
};
struct MonitoringChanged {
  bool enabled = false;
  bool operator==(const MonitoringChanged&) const = default;
};
struct DspSettingsChanged {
  bool operator==(const DspSettingsChanged&) const = default;
};
}  // namespace sonvex_core::plugins::events

namespace sonvex_core::plugins {
using HostEvent =
    std::variant<events::DeviceConnected, events::DeviceDisconnected, events::MuteChanged,
                 events::MonitoringChanged, events::DspSettingsChanged>;
}  // namespace sonvex_core::plugins
