#pragma once
// A budget for one kind of log line that someone outside can make the program repeat
// at will (a refused connection, say): at most `burst` lines at once, then one line
// per `interval`. The lines held back are counted, and the next line that passes
// reports them.
//
//   sonvex_log::Throttle refused(1, std::chrono::seconds(1));
//   if (auto held = refused.pass()) log->warn("rejecting {}{}", peer,
//   sonvex_log::held_back(*held));
//
// Thread: any.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sonvex_log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  Throttle(std::size_t burst, Clock::duration interval);

  // When this line may be written: how many were held back since the last one that
  // was. Otherwise none, and the line counts as held back.
  [[nodiscard]] std::optional<std::uint64_t> pass(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  const Clock::duration interval_;
  const Clock::duration most_;  // burst times interval
  Clock::duration credit_;      // a line costs one interval
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

// " (N more not logged)", or nothing for 0.
[[nodiscard]] std::string held_back(std::uint64_t count);

}  // namespace sonvex_log
