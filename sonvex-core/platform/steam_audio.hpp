#pragma once
// The Steam Streaming Microphone virtual device: detection and installation.
// Its driver and its registration exist only on Windows; on this platform the
// detection reports absence and an installation ends with "driver_missing",
// with the same progress texts and result shape as there.
//
// Thread: any.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sonvex-core/platform/driver_install_result.hpp"

namespace sonvex_core::platform::steam_audio {

// Whether the driver's service is registered.
[[nodiscard]] bool is_installed();
// Whether the microphone's endpoint is present and ready (stereo, 48 kHz).
[[nodiscard]] bool endpoint_present();

// Receives each step's progress text while an installation runs, on the
// installing thread.
using InstallProgress = std::function<void(std::string)>;

// Installs the driver found under the resource folder or a Steam installation
// and configures its endpoint, reporting each step through progress. One installation runs at a
// time; another request meanwhile answers "already_installing" at once.
[[nodiscard]] DriverInstallResult install(const std::optional<std::filesystem::path>& resource_base,
                                          const InstallProgress& progress);

}  // namespace sonvex_core::platform::steam_audio
