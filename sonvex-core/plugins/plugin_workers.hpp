#pragma once
// One thread per loaded plugin for everything the host hands it off the audio path
// (events, messages, timer ticks), each with a bounded queue: the thread that raises
// an event or publishes a message (a phone's connection, the timer thread) never
// runs plugin code and never waits for it, and one slow plugin delays only itself.
//
//   if (!workers.post("dev.x", [instance, event] { ... })) ...;  // full: dropped
//   workers.drain(10s);      // a tool that reads the handlers' effects next
//   workers.stop("dev.x");   // on unload
//
// Thread: any. Locks: the table's, then a worker's, never held while a job runs.
// Owns: the threads; stop and the destructor wait up to the deadline for the queued
// jobs and then leave the thread to end by itself.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sonvex-core/runtime/lock_rank.hpp"

namespace sonvex_core::plugins {

class PluginWorkers {
 public:
  using Job = std::move_only_function<void()>;
  // Jobs waiting per plugin; more are refused.
  static constexpr std::size_t kQueueLimit = 64;

  explicit PluginWorkers(std::chrono::milliseconds stop_deadline = std::chrono::seconds(2));
  ~PluginWorkers();
  PluginWorkers(const PluginWorkers&) = delete;
  PluginWorkers& operator=(const PluginWorkers&) = delete;

  // Queues the job on the plugin's thread, started by its first job. False (the job
  // dropped) when the queue is full or no thread could be started.
  bool post(std::string_view id, Job job);
  // Whether the caller is the plugin's thread (inside one of its handlers).
  [[nodiscard]] bool runs_on(std::string_view id);
  // Lets the plugin's queued jobs run, then ends its thread; past the deadline the
  // rest is dropped. A later post starts a new thread.
  void stop(std::string_view id);
  // stop for every plugin, as the destructor does.
  void stop_all();
  // Waits until no plugin has a job queued or running, jobs that jobs queue
  // included, up to the deadline; false when some were still there. The caller's
  // own plugin thread, if it is one, is not waited for.
  [[nodiscard]] bool drain(std::chrono::milliseconds deadline);

  struct Worker;

 private:
  const std::chrono::milliseconds stop_deadline_;
  runtime::RankedMutex<runtime::LockRank::Leaf> mutex_;
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers_;  // guarded by mutex_
};

}  // namespace sonvex_core::plugins
