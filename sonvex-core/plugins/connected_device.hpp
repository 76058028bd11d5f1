#pragma once
// One entry of the device list that plugins see: which transport, what to show,
// and whether its audio flows.
#include <string>

namespace sonvex_core::plugins {

struct ConnectedDevice {
  std::string mode;  // "wifi", "usb" or "web"
  std::string label;
  bool audio_active = false;
  bool operator==(const ConnectedDevice&) const = default;
};

}  // namespace sonvex_core::plugins
