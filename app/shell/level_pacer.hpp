#pragma once
// Spaces the level events of one page: at most one per interval, the newest held back
// meanwhile and sent when the interval is over, so a page whose levels stop still ends
// on the last one. The page's ring draws no faster, and every delivery is a repaint.
//
//   LevelPacer pacer(std::chrono::milliseconds(200));
//   if (auto due = pacer.pace(events, now)) call_again_at(*due);
//
// Thread: the owner's (the main thread for windows).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/event_queue.hpp"

namespace sonvex::shell {

class LevelPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::string_view kEvent = "audio-level";

  explicit LevelPacer(Clock::duration interval) : interval_(interval) {}

  // Leaves in events what may go now. A level alone waits for its turn, the newest
  // one held back meanwhile. Other events never wait, and a level that may not go yet
  // is dropped beside them (while a phone streams the next one comes within blocks).
  // Answers when to call again for a level held back, none when none is held.
  [[nodiscard]] std::optional<Clock::time_point> pace(std::vector<EventQueue::Event>& events,
                                                      Clock::time_point now);
  // The page is not seen: a held level is of no use any more.
  void drop() { held_.reset(); }

 private:
  Clock::duration interval_;
  std::optional<std::string> held_;
  std::optional<Clock::time_point> due_;  // the next level may go then
};

}  // namespace sonvex::shell
