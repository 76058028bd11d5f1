/*
 * Runs plugin code that may hang on separate threads, and waits for it only up to a deadline.
 * start_instance gets its result through a shared Handoff, whose mutex decides whether the caller
 * or the start thread ends up with the instance. release_instances moves the instances into its
 * thread and follows progress through a shared counter. A thread that overruns is detached, so
 * both threads work on captured copies and shared state, never on the caller's locals.
 */
#include "sonvex-core/plugins/plugin_startup.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/runtime/lock_rank.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-plugin/plugin_loader.hpp"
#include "sonvex-plugin/plugin_manager.hpp"

namespace sonvex_core::plugins {

namespace {

using sonvex_plugin::PluginError;
using sonvex_plugin::PluginInstance;
using Started = std::expected<std::unique_ptr<PluginInstance>, PluginError>;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins");
  return l;
}

// Held by shared_ptr on both sides, so it outlives a caller that gave up. Of result and abandoned
// at most one is ever set, since each side checks the other's under the mutex first.
struct Handoff {
  runtime::RankedMutex<runtime::LockRank::Leaf> mutex;
  std::condition_variable_any done;
  std::optional<Started> result;  // guarded by mutex
  bool abandoned = false;         // guarded by mutex
};

}  // namespace

Started start_instance(sonvex_plugin::PluginManifest manifest, const std::filesystem::path& dir,
                       std::shared_ptr<sonvex_plugin::HostApi> api,
                       std::chrono::milliseconds deadline) {
  auto handoff = std::make_shared<Handoff>();
  auto thread = sonvex_audio::thread::NamedThread::start(
      "sonvex-pl-start", [handoff, manifest = std::move(manifest), dir, api]() mutable {
        Started started = [&]() -> Started {
          auto loaded = sonvex_plugin::load_plugin_instance(std::move(manifest), dir, api);
          if (!loaded) return std::unexpected(std::move(loaded.error()));
          auto instance = std::move(loaded->instance);
          if (auto initialised = instance->init(*api); !initialised) {
            // A failed init destroys the instance here, on the start thread, before the error is
            // passed on.
            instance.reset();
            return std::unexpected(std::move(initialised.error()));
          }
          return instance;
        }();
        std::unique_lock lock(handoff->mutex);
        if (handoff->abandoned) {
          // Unlocked first, so the plugin's teardown, which may take long, does not run under the
          // mutex.
          lock.unlock();
          if (started) started->reset();  // released here: the caller gave up on it
          return;
        }
        handoff->result = std::move(started);
        handoff->done.notify_all();
      });
  if (!thread) {
    return std::unexpected(sonvex_plugin::runtime_error(
        fmt::format("failed to spawn the plugin's start thread: {}", thread.error())));
  }
  std::unique_lock lock(handoff->mutex);
  // The predicate also covers a result stored before the wait began, and one that arrives just at
  // the deadline still counts. On failure the lock is held again, so abandoned is set before the
  // thread can store anything.
  if (!handoff->done.wait_for(lock, deadline, [&] { return handoff->result.has_value(); })) {
    handoff->abandoned = true;
    lock.unlock();
    thread->detach();
    // The cast cuts to whole seconds: a deadline of 1500 ms reads "1 s".
    return std::unexpected(sonvex_plugin::runtime_error(
        fmt::format("did not finish starting within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(deadline).count())));
  }
  Started result = std::move(*handoff->result);
  lock.unlock();
  (void)thread->join_for(deadline);
  return result;
}

void release_instances(std::vector<std::pair<std::string, sonvex_plugin::SharedInstance>> instances,
                       std::chrono::milliseconds deadline) {
  if (instances.empty()) return;
  auto current = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::string> ids;
  // The ids are copied before the instances move into the thread, as the warning needs them later.
  for (const auto& [id, instance] : instances) ids.push_back(id);
  auto thread = sonvex_audio::thread::NamedThread::start(
      "sonvex-pl-stop", [current, instances = std::move(instances)]() mutable {
        for (auto& [id, instance] : instances) {
          sonvex_plugin::PluginManager::deinit(instance);
          instance.reset();
          // Counted only after deinit and reset, so the value is the index of the instance in
          // progress.
          current->fetch_add(1);
        }
      });
  if (!thread) {
    logger()->warn("[plugins] plugins not released: {}", thread.error());
    return;
  }
  if (thread->join_for(deadline)) return;
  // With three plugins and one done, ids[1] is named. The last may finish between the timeout and
  // this load, making the count 3, so it is held to index 2.
  const std::size_t at = std::min(current->load(), ids.size() - 1);
  logger()->warn("[plugins] {} did not finish its deinit within {} ms; leaving it behind", ids[at],
                 deadline.count());
  thread->detach();
}

}  // namespace sonvex_core::plugins
