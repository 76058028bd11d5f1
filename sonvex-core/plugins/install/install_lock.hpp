#pragma once
// One installation or update per plugin id at a time, process-wide: the "already
// installed" test and the creation of the target folder, or the backup and the
// unpacking of an update, must not interleave with another of the same id.
// Recursive, so an update that holds its id may unpack through the installer.
//
//   auto held = lock_plugin_id(manifest.id);   // until `held` goes
//
// Thread: any.
#include <memory>
#include <mutex>
#include <string_view>

namespace sonvex_core::plugins::install {

class PluginIdLock {
 public:
  explicit PluginIdLock(std::shared_ptr<std::recursive_mutex> mutex);
  PluginIdLock(PluginIdLock&&) noexcept = default;
  PluginIdLock(const PluginIdLock&) = delete;
  PluginIdLock& operator=(const PluginIdLock&) = delete;
  PluginIdLock& operator=(PluginIdLock&&) = delete;
  ~PluginIdLock();

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
};

// Waits until no other thread holds the id.
[[nodiscard]] PluginIdLock lock_plugin_id(std::string_view id);

}  // namespace sonvex_core::plugins::install
