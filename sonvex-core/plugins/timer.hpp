#pragma once
// One plugin timer: the thread body that sleeps for the interval and publishes the
// timer's message to the plugin that set it, once (timeout) or until cleared
// (interval). Every timer has an OS thread of its own, started by timer_thread()
// (api.hpp) and never joined: it ends on its cancel flag, which a clear sets, and
// so does the end of the instance's host functions (disable, removal).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-plugin/message_bus.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::plugins {

using sonvex_plugin::BusMessage;
using sonvex_plugin::MessageBus;

inline constexpr std::string_view kTimerExpiredTopic = "timer:expired";
inline constexpr std::string_view kIntervalTickTopic = "interval:tick";

// Compact JSON with the keys in byte order: {"payload":"<text>","timer":<id>} for a
// timeout, {"interval":<id>,"payload":"<text>"} for an interval. Invalid UTF-8 in the
// text is replaced, not refused.
[[nodiscard]] sonvex_protocol::Bytes timer_payload(std::uint64_t id, std::string_view text,
                                                   bool repeat);

// Thread: the timer's own; `cancelled` is shared with the plugin's timer table.
// Owns: its payload and a share of the bus, which it keeps alive while it runs.
struct PluginTimer {
  std::string plugin_id;           // the target of every message
  sonvex_protocol::Bytes payload;  // built once, copied into each message
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::shared_ptr<const sonvex_plugin::MessageBus> bus;
  std::string topic;              // kTimerExpiredTopic or kIntervalTickTopic
  std::uint64_t interval_ms = 0;  // 0 sleeps 1 ms
  bool repeat = false;

  // Sleep, then end if cancelled, else publish from "host" to plugin_id; repeat while
  // `repeat`. The delivery's time adds to each period; missed periods are not made up.
  static void run(PluginTimer timer);
};

}  // namespace sonvex_core::plugins
