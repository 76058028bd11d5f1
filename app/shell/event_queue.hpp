#pragma once
// The events waiting for one window's page. Level and spectrum events keep only
// their newest undelivered value (a slow page sees fewer frames, never an ever
// longer queue); every other event is delivered in order.
//
// Thread: any pushes; the main thread takes.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex::shell {

class EventQueue {
 public:
  using Event = std::pair<std::string, std::string>;  // name, JSON payload

  // Whether the queue was empty before, i.e. a delivery must be scheduled.
  bool push(std::string_view name, std::string payload);
  [[nodiscard]] std::vector<Event> take();
  [[nodiscard]] std::size_t size() const;

  [[nodiscard]] static bool keeps_newest_only(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
};

}  // namespace sonvex::shell
