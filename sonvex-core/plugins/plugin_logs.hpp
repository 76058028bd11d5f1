#pragma once
// The last log lines of every plugin, kept in memory for the front end's plugin
// panel. A line is "[{TAG}] {message}" without a time stamp, the message cut to
// limits::kMaxLogLineBytes (ending in "…"); at most 500 lines and kMaxLogBytes per
// plugin, the oldest going first. Queues are never removed: a plugin loaded again
// under the same id continues its queue.
//
// Thread: any; the audio thread may push. The lock is held for the queue operations
// only, never while a line is formatted.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonvex-core/runtime/lock_rank.hpp"
namespace sonvex_core::plugins {

enum class PluginLogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// 0 to 4 as numbered; any other number is Trace, the most detailed level.
[[nodiscard]] PluginLogLevel plugin_log_level(std::int32_t level);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view tag(PluginLogLevel level);

class PluginLogs {
 public:
  static constexpr std::size_t kCapacity = 500;

  explicit PluginLogs(std::size_t capacity = kCapacity);

  void push(std::string_view plugin_id, PluginLogLevel level, std::string_view message);
  // Oldest first; empty for a plugin that never logged.
  [[nodiscard]] std::vector<std::string> lines(std::string_view plugin_id) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  struct Queue {
    std::deque<std::string> lines;
    std::size_t bytes = 0;
  };

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  mutable runtime::RankedMutex<runtime::LockRank::Leaf> mutex_;
  std::unordered_map<std::string, Queue, Hash, std::equal_to<>> queues_;  // guarded by mutex_
};

}  // namespace sonvex_core::plugins
