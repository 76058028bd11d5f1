#include "sonvex-core/platform/steam_audio.hpp"

#include <fmt/format.h>

#include <atomic>

namespace sonvex_core::platform::steam_audio {
namespace {

std::atomic<bool> installing{false};

// Clears the in-progress flag however the installation ends.
struct InstallingFlag {
  ~InstallingFlag() { installing.store(false); }
};

}  // namespace

bool is_installed() { return false; }

bool endpoint_present() { return false; }

DriverInstallResult install(const std::optional<std::filesystem::path>& /*resource_base*/,
                            const InstallProgress& progress) {
  if (installing.exchange(true)) {
    return {false, std::string(kInstallAlreadyInstalling), "Installation already in progress"};
  }
  InstallingFlag flag;
  // No driver package can be found here: neither a Windows driver folder among
  // the resources nor a Steam installation with one.
  DriverInstallResult result{false, std::string(kInstallDriverMissing),
                             "Steam Streaming audio driver files are missing from this install"};
  progress(fmt::format("Failed: {}", *result.error_type));
  return result;
}

}  // namespace sonvex_core::platform::steam_audio
