#include "sonvex-core/plugins/api.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/plugins/timer.hpp"

namespace sonvex_core::plugins {

std::expected<std::uint64_t, PluginError> HostApiImpl::set_timeout(std::uint64_t delay_ms,
                                                                   std::string_view text) {
  return timer_thread(*this, delay_ms, text, false);
}

std::expected<std::uint64_t, PluginError> HostApiImpl::set_interval(std::uint64_t period_ms,
                                                                    std::string_view text) {
  return timer_thread(*this, period_ms, text, true);
}

std::expected<void, PluginError> HostApiImpl::clear_timeout(std::uint64_t id) {
  std::lock_guard lock(timers_mutex_);
  if (auto it = timers_.find(id); it != timers_.end()) {
    it->second->store(true, std::memory_order_release);
    timers_.erase(it);
  }
  return {};
}

std::size_t HostApiImpl::timer_count() const {
  std::lock_guard lock(timers_mutex_);
  return timers_.size();
}

std::expected<std::uint64_t, PluginError> timer_thread(HostApiImpl& api, std::uint64_t interval_ms,
                                                       std::string_view text, bool repeat) {
  const std::uint64_t id = api.next_timer_id_.fetch_add(1, std::memory_order_relaxed);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(api.timers_mutex_);
    api.timers_[id] = cancelled;
  }

  PluginTimer timer{api.plugin_id(),
                    timer_payload(id, text, repeat),
                    cancelled,
                    api.host()->bus(),
                    std::string(repeat ? kIntervalTickTopic : kTimerExpiredTopic),
                    interval_ms,
                    repeat};
  auto thread = sonvex_audio::thread::NamedThread::start(
      "sonvex-timer", [timer = std::move(timer)]() mutable { PluginTimer::run(std::move(timer)); });
  if (!thread) {
    // A plugin must not be able to end the host by asking for timers: refuse this one.
    std::lock_guard lock(api.timers_mutex_);
    if (auto it = api.timers_.find(id); it != api.timers_.end() && it->second == cancelled) {
      api.timers_.erase(it);
    }
    return std::unexpected(sonvex_plugin::runtime_error(
        fmt::format("failed to spawn timer thread: {}", thread.error())));
  }
  // The timer holds its own shares of what it uses and ends on its cancel flag.
  thread->detach();
  return id;
}

}  // namespace sonvex_core::plugins
