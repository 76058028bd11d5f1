#pragma once
// The host functions a loaded plugin instance calls. A stand-in holding what the
// timer functions need: the plugin's id, its host (for the bus), the timer id counter
// and the timer table. The full host-function table comes with the plugin runtimes.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_core::plugins {

using sonvex_plugin::PluginError;

// One per loaded plugin instance. Dropping it releases the timer table without
// cancelling anything: a running interval goes on ticking to the plugin id.
// Thread: any; the plugin may call from several threads.
class HostApiImpl {
 public:
  HostApiImpl(std::string plugin_id, std::shared_ptr<const PluginHost> host)
      : plugin_id_(std::move(plugin_id)), host_(std::move(host)) {}
  HostApiImpl(const HostApiImpl&) = delete;
  HostApiImpl& operator=(const HostApiImpl&) = delete;

  // The timer id, counting from 1 per instance, one counter for both kinds.
  std::expected<std::uint64_t, PluginError> set_timeout(std::uint64_t delay_ms,
                                                        std::string_view text);
  std::expected<std::uint64_t, PluginError> set_interval(std::uint64_t period_ms,
                                                         std::string_view text);
  // One operation for both kinds; an unknown id changes nothing and succeeds.
  std::expected<void, PluginError> clear_timeout(std::uint64_t id);
  std::expected<void, PluginError> clear_interval(std::uint64_t id) { return clear_timeout(id); }

  [[nodiscard]] const std::string& plugin_id() const { return plugin_id_; }
  [[nodiscard]] const std::shared_ptr<const PluginHost>& host() const { return host_; }
  // Timers whose entry is still in the table.
  [[nodiscard]] std::size_t timer_count() const;

 private:
  friend std::expected<std::uint64_t, PluginError> timer_thread(HostApiImpl& api,
                                                                std::uint64_t interval_ms,
                                                                std::string_view text, bool repeat);

  std::string plugin_id_;
  std::shared_ptr<const PluginHost> host_;
  std::atomic<std::uint64_t> next_timer_id_{1};
  mutable std::mutex timers_mutex_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> timers_;  // guarded by timers_mutex_
};

// Registers a timer and starts its thread. When the system refuses the thread the
// entry is removed again and the plugin gets "failed to spawn timer thread: {}" (the
// host never ends the process for a plugin); the id stays used.
std::expected<std::uint64_t, PluginError> timer_thread(HostApiImpl& api, std::uint64_t interval_ms,
                                                       std::string_view text, bool repeat);

}  // namespace sonvex_core::plugins
