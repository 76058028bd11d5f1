#pragma once
// The Steam Streaming Microphone virtual device: finding its driver package,
// detecting the driver and its endpoint, and installing both from one elevated
// PowerShell script.
//
// Everything the steps touch outside this process comes through a Host: the
// registry, PowerShell, environment variables, the folders searched, the device
// probe and the clock. The driver and PowerShell exist only on Windows; on this
// platform the system host's registry is empty and its PowerShell refuses, so the
// detection reports absence and an installation ends with "driver_missing".
//
// Thread: any. One installation runs at a time in the process.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/engine/device.hpp"
#include "sonvex-core/platform/driver_install_result.hpp"
#include "sonvex-core/platform/powershell.hpp"
#include "sonvex-core/platform/registry.hpp"

namespace sonvex_core::platform::steam_audio {

// The installers share one quoting rule for PowerShell literals.
using platform::ps_quote;

inline constexpr std::string_view kSpeakersInf = "SteamStreamingSpeakers.inf";
inline constexpr std::string_view kMicrophoneInf = "SteamStreamingMicrophone.inf";
inline constexpr std::string_view kPendingMarker = "steam_audio_pending";
inline constexpr std::string_view kPendingText =
    "restart required to configure the Steam Streaming Microphone\n";
inline constexpr std::chrono::seconds kElevatedTimeout{300};

struct Host {
  const Registry* registry = nullptr;
  PowerShell* powershell = nullptr;
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::optional<std::filesystem::path> executable_dir;  // the running program's folder
  std::filesystem::path temp_root;                      // the system's temporary folder
  std::filesystem::path config_dir;                     // holds the pending marker
  std::function<bool()> endpoint_present;
  std::function<void(std::chrono::seconds)> sleep;
};

// The real registry, PowerShell, environment, folders, devices and clock.
[[nodiscard]] Host system_host();

// The first folder holding both .inf files as regular files: below the resource
// base, then beside the executable, then in each Steam installation (the three
// program-files variables, then "SteamPath" in the user's and the machine's registry).
[[nodiscard]] std::optional<std::filesystem::path> find_driver_dir(
    const Host& host, const std::optional<std::filesystem::path>& resource_base);

// "configure.ps1" below the resource base, else beside the driver folder.
[[nodiscard]] std::optional<std::filesystem::path> configure_script(
    const std::optional<std::filesystem::path>& resource_base,
    const std::optional<std::filesystem::path>& driver_dir);

// %SystemRoot%\System32\pnputil.exe, C:\Windows when the variable is unset.
[[nodiscard]] std::filesystem::path pnputil_path(const Host& host);

// Whether the driver's service key exists.
[[nodiscard]] bool is_installed(const Host& host);
[[nodiscard]] bool is_installed();

// Whether the first output device named like the Steam Streaming Microphone has a
// stereo 48 kHz default format.
[[nodiscard]] bool endpoint_present(sonvex_audio::engine::DeviceBackend& backend);
[[nodiscard]] bool endpoint_present();

// Tests the endpoint at once, then every 2 s until limit has passed.
[[nodiscard]] bool wait_for_endpoint(const Host& host, std::chrono::seconds limit);

// The scripts, CRLF line ends, every path through ps_quote.
[[nodiscard]] std::string install_script(const std::filesystem::path& pnputil,
                                         const std::filesystem::path& driver_dir,
                                         const std::optional<std::filesystem::path>& cfg);
[[nodiscard]] std::string configure_only_script(const std::filesystem::path& cfg);
// The outer PowerShell's command that runs the script file elevated and exits
// with its exit code.
[[nodiscard]] std::string elevated_command(const std::filesystem::path& script_path);

// Writes the script to a private folder made for this run, runs it elevated (at most
// kElevatedTimeout, then ended) and removes the folder. The exit code (0 or 3010),
// or "uac_denied", "timeout", "create temp dir: {}", "write install script: {}",
// "run powershell: {}", "installer exit code {}: {}".
[[nodiscard]] std::expected<int, std::string> run_elevated_script(const Host& host,
                                                                  const std::string& script);

[[nodiscard]] std::expected<void, std::string> mark_pending(const Host& host);
[[nodiscard]] std::expected<void, std::string> clear_pending(const Host& host);

// For display: Steam's speakers endpoint dropped, its microphone under one name.
[[nodiscard]] std::vector<std::string> normalize_device_name(std::vector<std::string> names);

// Receives each step's progress text while an installation runs, on the
// installing thread.
using InstallProgress = std::function<void(std::string)>;

// Installs the driver found under the resource folder or a Steam installation
// and configures its endpoint, reporting each step through progress. One
// installation runs at a time; another request meanwhile answers
// "already_installing" at once. A configuration script outside the program's own
// folders (the resource base, the executable's folder) is never run elevated.
[[nodiscard]] DriverInstallResult install(const Host& host,
                                          const std::optional<std::filesystem::path>& resource_base,
                                          const InstallProgress& progress);
[[nodiscard]] DriverInstallResult install(const std::optional<std::filesystem::path>& resource_base,
                                          const InstallProgress& progress);

}  // namespace sonvex_core::platform::steam_audio
