#pragma once
// The Android devices that adb sees, for `adb-devices`.
//
// Thread: any; list_devices runs adb and waits for it.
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

}  // namespace sonvex_cli::adb
