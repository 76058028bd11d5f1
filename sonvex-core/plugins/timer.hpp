#pragma once
// Plugin timers on one shared thread: every timeout and interval of every plugin is
// an entry of the host's TimerService, whose thread sleeps until the earliest one is
// due and publishes its message from "host" to the plugin that set it. A plugin's
// handler for the message runs on that thread, so a slow one delays the others; the
// WebAssembly runtime bounds each call with its fuel.
//
//   auto key = service.start({"my.plugin", "timer:expired", payload, 50, false, bus});
//   service.cancel(*key);
//
// Thread: any caller; the service's own thread delivers. Locks: the service's lock,
// never held while a message is published.
// Owns: its thread, which holds a share of the entries, so a delivery still under way
// when the service goes finishes on its own.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-audio/thread/named_thread.hpp"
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

// The wait of a timer: at least 1 ms (an interval at least limits::kMinIntervalMs),
// at most limits::kMaxTimerDelayMs, so no delay a plugin gives can overflow a clock.
[[nodiscard]] std::uint64_t clamped_delay_ms(std::uint64_t delay_ms, bool repeat);

class TimerService {
 public:
  struct Timer {
    std::string plugin_id;           // the target of every message
    std::string topic;               // kTimerExpiredTopic or kIntervalTickTopic
    sonvex_protocol::Bytes payload;  // the same bytes in each message
    std::uint64_t delay_ms = 0;      // clamped with clamped_delay_ms
    bool repeat = false;
    std::shared_ptr<const MessageBus> bus;
  };
  using Key = std::uint64_t;

  TimerService();
  // Stops the thread and waits up to 2 s for it (a delivery under way may run longer;
  // the thread then ends by itself).
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Schedules the timer; each wait of an interval starts when its previous publish
  // has returned. The error is the system's reason when the thread cannot start.
  [[nodiscard]] std::expected<Key, std::string> start(Timer timer);
  // Removes the timer; its next message is not sent. An unknown or fired key: nothing.
  void cancel(Key key);
  // Not yet fired (a timeout) and not cancelled.
  [[nodiscard]] bool pending(Key key) const;
  // Timers not yet fired or cancelled, of all plugins.
  [[nodiscard]] std::size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  sonvex_audio::thread::NamedThread thread_;  // started by the first timer
};

}  // namespace sonvex_core::plugins
