/*
 * Hands out one recursive mutex per id from a process-wide table and holds it for the life of a
 * PluginIdLock. The table's own mutex covers only the lookup; the wait for an id comes after its
 * release, so a long installation does not hold up other ids.
 */
#include "sonvex-core/plugins/install/install_lock.hpp"

#include <map>
#include <string>

#include "sonvex-core/runtime/lock_rank.hpp"

namespace sonvex_core::plugins::install {

PluginIdLock::PluginIdLock(std::shared_ptr<std::recursive_mutex> mutex) : mutex_(std::move(mutex)) {
  mutex_->lock();
}

PluginIdLock::~PluginIdLock() {
  // A moved-from lock has an empty pointer and must not unlock a second time.
  if (mutex_) mutex_->unlock();
}

PluginIdLock lock_plugin_id(std::string_view id) {
  // Entries stay for the process's life: one small mutex per id ever installed.
  static runtime::RankedMutex<runtime::LockRank::Leaf> map_mutex;
  static std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> locks;
  std::shared_ptr<std::recursive_mutex> mutex;
  {
    std::lock_guard lock(map_mutex);
    auto it = locks.find(id);
    if (it == locks.end()) {
      it = locks.emplace(std::string(id), std::make_shared<std::recursive_mutex>()).first;
    }
    mutex = it->second;
  }
  return PluginIdLock(std::move(mutex));
}

}  // namespace sonvex_core::plugins::install
