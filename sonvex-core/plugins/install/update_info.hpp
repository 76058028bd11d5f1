#pragma once
// One plugin for which a newer version is published, as the update check finds it.
//
// Thread: plain values; any thread.
#include <string>
#include <vector>

namespace sonvex_core::plugins::install {

// Members in their JSON order; the versions exactly as their manifests write them.
struct PluginUpdateInfo {
  std::string id;
  std::string current_version;
  std::string latest_version;
  std::string update_url;  // the installed manifest's, the address that was fetched
  bool operator==(const PluginUpdateInfo&) const = default;
};

// [{"id":…,"currentVersion":…,"latestVersion":…,"updateUrl":…}, …]
[[nodiscard]] std::string to_json(const std::vector<PluginUpdateInfo>& updates);

}  // namespace sonvex_core::plugins::install
