#pragma once
// The events the host hands to every loaded plugin, and their JSON form: an object
// whose first key "type" holds the event name, then the variant's fields.
//
//   {"type":"device_connected","mode":"wifi","label":"Sonvex Android"}
#include <string>
#include <string_view>
#include <variant>

namespace sonvex_plugin::events {
struct DeviceConnected {
  std::string mode;   // the server's connection mode, "wifi" or "usb"
  std::string label;  // the device name the front end shows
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
// Nothing raises it yet; plugins may already handle it.
struct StateChanged {
  bool enabled = false;
  bool operator==(const StateChanged&) const = default;
};
}  // namespace sonvex_plugin::events

namespace sonvex_plugin {

using HostEvent =
    std::variant<events::DeviceConnected, events::DeviceDisconnected, events::MuteChanged,
                 events::MonitoringChanged, events::DspSettingsChanged, events::StateChanged>;

// "device_connected", "device_disconnected", "mute_changed", "monitoring_changed",
// "dsp_settings_changed", "state_changed".
[[nodiscard]] std::string_view name(const HostEvent& event);
// Appends the compact JSON text.
void serialize(const HostEvent& event, std::string& out);
// The variant and its fields for log lines: `MuteChanged { muted: true }`.
[[nodiscard]] std::string describe(const HostEvent& event);

}  // namespace sonvex_plugin
