/*
 * Turns the sound system's device list into the sorted, duplicate-free names a front end shows,
 * with a failed listing reduced to a logged warning and an empty list.
 */
#include "sonvex-core/server/output_devices.hpp"

#include <algorithm>

#include "sonvex-core/platform/steam_audio.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::server {

std::vector<std::string> list_output_devices(sonvex_audio::engine::DeviceBackend& backend) {
  auto devices = backend.output_devices();
  if (!devices) {
    static auto log = sonvex_log::get("sonvex_core::settings");
    log->warn("[Audio] listing output devices failed: {}", devices.error());
    return {};
  }
  std::vector<std::string> names;
  for (const auto& device : *devices) {
    if (auto name = sonvex_audio::engine::device_name(device)) names.push_back(std::move(*name));
  }
  // Has to run before the sort: it can turn two different names into the same one, and std::unique
  // removes only neighbours that are equal.
  names = platform::steam_audio::normalize_device_name(std::move(names));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> list_output_devices() {
  return list_output_devices(*sonvex_audio::engine::default_backend());
}

}  // namespace sonvex_core::server
