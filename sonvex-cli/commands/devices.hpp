#pragma once
// devices, adb-devices and mics: the devices around the server. The listings
// report their own failures as text and never fail the command; only an
// unsuccessful `mics --install` does.
#include <functional>
#include <string>
#include <vector>

#include "sonvex-cli/commands/console.hpp"
#include "sonvex-core/platform/driver_install_result.hpp"

namespace sonvex_cli::commands {

// The output device names, sorted and without duplicates; empty when the
// sound system cannot list them.
using OutputDeviceList = std::function<std::vector<std::string>()>;

void devices(const OutputDeviceList& list, const Console& console = {});
void adb_devices(const Console& console = {});
void mics_status(const Console& console = {});
// An installation of a virtual microphone, reporting progress texts.
using MicsInstaller = std::function<sonvex_core::platform::DriverInstallResult(
    const std::function<void(std::string)>& progress)>;
// The Steam Streaming Microphone installation (without a resources folder).
[[nodiscard]] MicsInstaller steam_installer();
// This platform's virtual microphone: the Steam Streaming Microphone on Windows; on
// Linux, where that driver cannot exist, the sound server's Sonvex device.
[[nodiscard]] MicsInstaller platform_installer();

// Runs the installation, printing its progress as "[install]" lines and then the
// result as JSON. Returns whether it succeeded.
[[nodiscard]] bool mics_install(const Console& console = {},
                                const MicsInstaller& install = platform_installer());

}  // namespace sonvex_cli::commands
