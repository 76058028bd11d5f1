#pragma once
// The outcome of a virtual-device driver installation, as the front ends show
// it and as it travels as JSON.
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-audio/json_instances.hpp"

namespace sonvex_core::platform {

// Error types an installation reports.
inline constexpr std::string_view kInstallAlreadyInstalling = "already_installing";
inline constexpr std::string_view kInstallDownloadFailed = "download_failed";
inline constexpr std::string_view kInstallDriverMissing = "driver_missing";
inline constexpr std::string_view kInstallUacDenied = "uac_denied";
inline constexpr std::string_view kInstallFailed = "install_failed";
inline constexpr std::string_view kInstallConfigFailed = "config_failed";
inline constexpr std::string_view kInstallEndpointUnavailable = "endpoint_unavailable";
inline constexpr std::string_view kInstallTimeout = "timeout";

struct DriverInstallResult {
  bool success = false;
  std::optional<std::string> error_type;  // one of the kInstall… texts; none on success
  std::string message;
  bool operator==(const DriverInstallResult&) const = default;
};

// {"success", "error_type" (null when none), "message"}, in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const DriverInstallResult& result);

}  // namespace sonvex_core::platform
