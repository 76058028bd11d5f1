#pragma once
// The Android phones on USB that adb sees, and the port reversal that lets such
// a phone reach this PC's audio server at 127.0.0.1 on its own side.
//
// Thread: any; every call runs adb and waits for it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/platform/usbmux/client.hpp"

namespace sonvex_core::platform::adb {

struct AdbDevice {
  std::string serial;
  std::string state;        // as adb prints it: "device", "unauthorized", …
  std::string description;  // the model, else the serial again
  bool operator==(const AdbDevice&) const = default;
};

struct UsbModeResult {
  enum class Type { Success, NoDevices, MultipleDevices };
  Type type = Type::Success;
  std::vector<AdbDevice> devices;  // MultipleDevices only: all of them, to pick from
  bool operator==(const UsbModeResult&) const = default;
};

// adb on PATH (never the working directory), else under
// $ANDROID_HOME/platform-tools, $ANDROID_SDK_ROOT/platform-tools and
// ~/Android/Sdk/platform-tools; only regular executable files count.
[[nodiscard]] std::optional<std::filesystem::path> find_adb();

// The devices of `adb devices -l` output in adb's order. Blank, header ("List
// of") and daemon ("*") lines, lines of fewer than two fields and offline
// devices are skipped; output of any other shape yields nothing.
[[nodiscard]] std::vector<AdbDevice> parse_device_list(std::string_view output);

// Errors: "ADB not found in PATH or common locations", "Failed to execute adb
// command: {}", "ADB devices command failed: {}" (adb's error output). A
// failing adb that still printed device lines gives those devices.
[[nodiscard]] std::expected<std::vector<AdbDevice>, std::string> list_devices();

// `adb -s SERIAL reverse tcp:PORT tcp:PORT`: the phone's port leads to the
// same port here. Errors: "Failed to execute adb command: {}", "ADB reverse
// failed: {}" (adb's error output).
[[nodiscard]] std::expected<void, std::string> reverse(const std::filesystem::path& adb,
                                                       std::string_view serial, std::uint16_t port);

// Whether an iPhone is attached through the usbmux daemon (it needs no
// reversal). The default asks the daemon (usbmux::iphone_attached); tests that
// must not depend on the machine's daemon pass no_iphone_attached, which always
// answers no.
using IphoneAttached = std::function<bool()>;
[[nodiscard]] bool no_iphone_attached();

// Makes usb mode ready for the port. With a serial only that device is
// reversed. Without one: one Android device is reversed whatever its state,
// several answer MultipleDevices (nothing reversed), none answer NoDevices, or
// Success when an iPhone is attached. Without adb an attached iPhone is
// Success too. Errors: "ADB not found in PATH or common locations", "Failed to
// execute adb command: {}" and the texts of reverse.
[[nodiscard]] std::expected<UsbModeResult, std::string> enable_usb_mode(
    std::uint16_t port, const std::optional<std::string>& serial = std::nullopt,
    const IphoneAttached& iphone_attached = usbmux::iphone_attached);

}  // namespace sonvex_core::platform::adb
