/*
 * Queues events under one lock and reports when the queue turns from empty to filled, so that a
 * caller can schedule one delivery per batch.
 */
#include "app/shell/event_queue.hpp"

namespace sonvex::shell {

bool EventQueue::keeps_newest_only(std::string_view name) {
  return name == "audio-level" || name == "audio-spectrum";
}

bool EventQueue::push(std::string_view name, std::string payload) {
  std::lock_guard lock(mutex_);
  const bool was_empty = events_.empty();
  if (keeps_newest_only(name)) {
    for (auto& event : events_) {
      if (event.first == name) {
        event.second = std::move(payload);
        // Always false here, as a match needs a waiting event; the event keeps its place in the
        // queue.
        return was_empty;
      }
    }
  }
  events_.emplace_back(std::string(name), std::move(payload));
  return was_empty;
}

std::vector<EventQueue::Event> EventQueue::take() {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  out.swap(events_);
  return out;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace sonvex::shell
