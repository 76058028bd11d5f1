#include "app/shell/level_pacer.hpp"

#include <algorithm>
#include <utility>

namespace sonvex::shell {

std::optional<LevelPacer::Clock::time_point> LevelPacer::pace(
    std::vector<EventQueue::Event>& events, Clock::time_point now) {
  auto level =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == kEvent; });
  const bool may_go = !due_ || now >= *due_;
  if (events.size() > 1 || (level == events.end() && !events.empty())) {
    // Other events never wait. A level that may not go yet goes nowhere: kept back, it
    // would come after them (a stop's zero, say) though it is older.
    held_.reset();
    if (level == events.end()) return std::nullopt;
    if (may_go) {
      due_ = now + interval_;
    } else {
      events.erase(level);
    }
    return std::nullopt;
  }
  if (level != events.end()) {
    held_ = std::move(level->second);
    events.clear();
  }
  if (!held_) return std::nullopt;
  if (!may_go) return due_;
  events.emplace_back(std::string(kEvent), std::move(*held_));
  held_.reset();
  due_ = now + interval_;
  return std::nullopt;
}

}  // namespace sonvex::shell
