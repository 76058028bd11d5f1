/*
 * Delivers delayed and repeating messages from one thread, started by the first timer. `entries`
 * owns the timers and `queue` orders the scheduled ones by due time, so both change together under
 * the mutex. The thread sleeps until the earliest is due, publishes it with the mutex released,
 * and puts an interval back only if it was not cancelled meanwhile.
 */
#include "sonvex-core/plugins/timer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/runtime/lock_rank.hpp"
#include "sonvex-plugin/host_limits.hpp"

namespace sonvex_core::plugins {

namespace limits = sonvex_plugin::limits;
using Clock = std::chrono::steady_clock;

// For id 3 and text "x" an interval gives {"interval":3,"payload":"x"} and a one-shot
// {"payload":"x","timer":3}. Invalid UTF-8 is replaced, as dump would otherwise throw.
sonvex_protocol::Bytes timer_payload(std::uint64_t id, std::string_view text, bool repeat) {
  // nlohmann::json keeps object members sorted by key, which is the byte order wanted.
  nlohmann::json object;
  object["payload"] = std::string(text);
  object[repeat ? "interval" : "timer"] = id;
  const std::string dumped = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return sonvex_protocol::Bytes(dumped.begin(), dumped.end());
}

// A one-shot of 0 ms becomes 1 ms; an interval is raised to its own minimum.
std::uint64_t clamped_delay_ms(std::uint64_t delay_ms, bool repeat) {
  const std::uint64_t least = repeat ? limits::kMinIntervalMs : 1;
  return std::clamp<std::uint64_t>(delay_ms, least, limits::kMaxTimerDelayMs);
}

// Shared with the thread, which keeps it alive if the service is destroyed before the thread has
// ended.
struct TimerService::State {
  struct Entry {
    Timer timer;
    Clock::time_point due;
    bool scheduled = false;  // in `queue`; false while an interval's tick is delivered
  };

  mutable runtime::RankedMutex<runtime::LockRank::TimerQueue> mutex;
  std::condition_variable_any wake;
  bool stopping = false;                              // guarded by mutex
  Key next_key = 1;                                   // guarded by mutex
  std::map<Key, Entry> entries;                       // guarded by mutex
  std::set<std::pair<Clock::time_point, Key>> queue;  // guarded by mutex, earliest first

  void schedule(Key key, Entry& e) {
    e.due = Clock::now() +
            std::chrono::milliseconds(clamped_delay_ms(e.timer.delay_ms, e.timer.repeat));
    e.scheduled = true;
    queue.emplace(e.due, key);
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (queue.empty()) {
        wake.wait(lock);
        continue;
      }
      // A copy, since the queue node is erased before `key` is last used.
      const auto [due, key] = *queue.begin();
      // Checked again after every wake: an earlier timer may have arrived or this one been
      // cancelled.
      if (Clock::now() < due) {
        wake.wait_until(lock, due);
        continue;
      }
      queue.erase(queue.begin());
      auto it = entries.find(key);
      if (it == entries.end()) continue;
      auto bus = it->second.timer.bus;
      auto message = BusMessage::make("host", it->second.timer.plugin_id, it->second.timer.topic,
                                      it->second.timer.payload);
      const bool repeat = it->second.timer.repeat;
      if (repeat) {
        it->second.scheduled = false;
      } else {
        entries.erase(it);
      }
      // Subscribers may start or cancel timers during delivery, which would deadlock with the
      // mutex held. The message is already built, so a cancel from here on does not stop it.
      lock.unlock();
      bus->publish(message);
      // If this is the last reference, the bus is destroyed outside the lock.
      bus.reset();
      lock.lock();
      // An interval's next delay starts after delivery, so a slow one shifts later ticks instead
      // of piling them up.
      if (!repeat) continue;
      // Cleared during its delivery: gone from the map, so nothing is rescheduled.
      if (auto again = entries.find(key); again != entries.end()) schedule(key, again->second);
    }
  }
};

TimerService::TimerService() : state_(std::make_shared<State>()) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->entries.clear();
    state_->queue.clear();
  }
  state_->wake.notify_all();
  if (thread_.joinable()) (void)thread_.join_for(std::chrono::seconds(2));
}

std::expected<TimerService::Key, std::string> TimerService::start(Timer timer) {
  std::lock_guard lock(state_->mutex);
  // Under the mutex, so two first calls cannot both start a thread. On failure no timer is stored
  // and a later call tries again.
  if (!thread_.joinable()) {
    auto thread = sonvex_audio::thread::NamedThread::start("sonvex-timers",
                                                           [state = state_] { state->run(); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    thread_ = std::move(*thread);
  }
  const Key key = state_->next_key++;
  auto& entry = state_->entries[key];
  entry.timer = std::move(timer);
  const bool earliest = state_->queue.empty();
  state_->schedule(key, entry);
  // With another timer due sooner the thread already wakes in time. Equal due times sort by key,
  // older first.
  if (earliest || state_->queue.begin()->second == key) state_->wake.notify_all();
  return key;
}

void TimerService::cancel(Key key) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return;
  // The stored `due` must be the one queued, or the pair would not be found.
  if (it->second.scheduled) state_->queue.erase({it->second.due, key});
  state_->entries.erase(it);
}

// True for an interval during its delivery, but false for a one-shot, which is erased before
// publishing.
bool TimerService::pending(Key key) const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.contains(key);
}

std::size_t TimerService::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace sonvex_core::plugins
