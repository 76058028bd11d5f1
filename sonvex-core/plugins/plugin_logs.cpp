#include "sonvex-core/plugins/plugin_logs.hpp"

#include <fmt/format.h>

namespace sonvex_core::plugins {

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

void PluginLogs::push(std::string_view plugin_id, PluginLogLevel level, std::string_view message) {
  std::string line = fmt::format("[{}] {}", tag(level), message);
  std::lock_guard lock(mutex_);
  auto it = queues_.find(plugin_id);
  if (it == queues_.end())
    it = queues_.emplace(std::string(plugin_id), std::deque<std::string>{}).first;
  if (it->second.size() >= capacity_) it->second.pop_front();
  it->second.push_back(std::move(line));
}

std::vector<std::string> PluginLogs::lines(std::string_view plugin_id) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(plugin_id);
  if (it == queues_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace sonvex_core::plugins
