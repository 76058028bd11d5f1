/*
 * Keeps a bounded queue of formatted log lines for each plugin id. push formats a line, appends it
 * and evicts from the front while either limit is exceeded; lines hands out a copy, so callers
 * never touch the shared queues.
 */
#include "sonvex-core/plugins/plugin_logs.hpp"

#include <fmt/format.h>

#include "sonvex-plugin/host_limits.hpp"
#include "sonvex-plugin/limit_checks.hpp"

namespace sonvex_core::plugins {

// The range check comes before the cast, so 5 or -1 never becomes an enum value without a name.
PluginLogLevel plugin_log_level(std::int32_t level) {
  if (level < 0 || level > 4) return PluginLogLevel::Trace;
  return static_cast<PluginLogLevel>(level);
}

std::string_view tag(PluginLogLevel level) {
  switch (level) {
    case PluginLogLevel::Error:
      return "ERROR";
    case PluginLogLevel::Warn:
      return "WARN";
    case PluginLogLevel::Info:
      return "INFO";
    case PluginLogLevel::Debug:
      return "DEBUG";
    case PluginLogLevel::Trace:
      return "TRACE";
  }
  return "TRACE";
}

PluginLogs::PluginLogs(std::size_t capacity)
    : capacity_(capacity), max_bytes_(sonvex_plugin::limits::kMaxLogBytes) {}

void PluginLogs::push(std::string_view plugin_id, PluginLogLevel level, std::string_view message) {
  std::string line =
      fmt::format("[{}] {}", tag(level),
                  sonvex_plugin::cut_text(message, sonvex_plugin::limits::kMaxLogLineBytes));
  std::lock_guard lock(mutex_);
  auto it = queues_.find(plugin_id);
  if (it == queues_.end()) it = queues_.emplace(std::string(plugin_id), Queue{}).first;
  Queue& q = it->second;
  // Counts the whole line, tag included; eviction subtracts the same size, which keeps the total
  // exact.
  q.bytes += line.size();
  q.lines.push_back(std::move(line));
  // One long line may push out several short ones, but the newest line stays even if it alone
  // exceeds a limit.
  while (q.lines.size() > 1 && (q.lines.size() > capacity_ || q.bytes > max_bytes_)) {
    q.bytes -= q.lines.front().size();
    q.lines.pop_front();
  }
}

std::vector<std::string> PluginLogs::lines(std::string_view plugin_id) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(plugin_id);
  if (it == queues_.end()) return {};
  return {it->second.lines.begin(), it->second.lines.end()};
}

}  // namespace sonvex_core::plugins
