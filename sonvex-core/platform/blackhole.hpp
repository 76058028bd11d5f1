#pragma once
// The BlackHole loopback input device of macOS, which the desktop program can make
// the system's input while it streams. No other platform has it: every operation
// here gives the fixed answers of a system without the device, touching nothing.
//
// Thread: any.
#include <optional>
#include <string>

namespace sonvex_core::platform::blackhole {

struct BlackHoleStatus {
  bool installed = false;
  bool switch_audio_source = false;  // the helper that switches inputs is present
  std::optional<std::string> device_name;
  bool operator==(const BlackHoleStatus&) const = default;
};

struct SwitchResult {
  bool success = false;
  std::optional<std::string> message;
  bool operator==(const SwitchResult&) const = default;
};

// Not installed, no helper, no device.
[[nodiscard]] BlackHoleStatus status();
// {false, "BlackHole is not installed"}.
[[nodiscard]] SwitchResult set_as_input();
// {true, "No saved input device to restore"}: nothing here ever saves one.
[[nodiscard]] SwitchResult restore_input_device();

}  // namespace sonvex_core::platform::blackhole
