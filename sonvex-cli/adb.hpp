#pragma once
// The Android devices that adb sees, for `adb-devices`.
//
// Thread: any; list_devices runs adb and waits for it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_cli::adb {

struct AdbDevice {
  std::string serial;
  std::string state;        // "device", "unauthorized", …
  std::string description;  // the model, else the serial again
  bool operator==(const AdbDevice&) const = default;
};

// adb on PATH (without the working directory), else in the Android SDK under
// the home folder.
[[nodiscard]] std::optional<std::filesystem::path> find_adb();

// The devices of `adb devices -l` output in adb's order: header and daemon
// lines ("List of", "*") and lines of fewer than two fields are skipped, and
// so are offline devices.
[[nodiscard]] std::vector<AdbDevice> parse_devices(std::string_view output);

// Errors: "ADB not found in PATH or common locations", "Failed to execute adb
// command: {}", "ADB devices command failed: {}" (adb's error output).
[[nodiscard]] std::expected<std::vector<AdbDevice>, std::string> list_devices();

// USB mode for the port: with exactly one Android device attached, has adb
// forward the phone's tcp:PORT to this PC's tcp:PORT ("adb -s SERIAL reverse
// tcp:PORT tcp:PORT"); with none or several it reverses nothing and succeeds.
// Errors: the texts of list_devices, and "ADB reverse failed: {}" with adb's
// message. iPhones over usbmux are not looked for here.
[[nodiscard]] std::expected<void, std::string> enable_usb_mode(std::uint16_t port);

}  // namespace sonvex_cli::adb
