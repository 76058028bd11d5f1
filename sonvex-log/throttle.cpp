/*
 * Keeps a credit of time that grows with the clock up to burst intervals; a passing line spends
 * one interval, and a line finding less is counted.
 */
#include "sonvex-log/throttle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace sonvex_log {

// A burst of 0 counts as 1, since no line could pass otherwise.
Throttle::Throttle(std::size_t burst, Clock::duration interval)
    : interval_(interval),
      most_(interval * std::int64_t(std::max<std::size_t>(burst, 1))),
      credit_(most_) {}

std::optional<std::uint64_t> Throttle::pass(Clock::time_point now) {
  std::scoped_lock lock(mutex_);
  // An earlier time than the last earns nothing, so no span is credited twice.
  if (last_ && now > *last_) credit_ = std::min(most_, credit_ + (now - *last_));
  if (!last_ || now > *last_) last_ = now;
  if (credit_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  credit_ -= interval_;
  return std::exchange(held_, 0);
}
std::string held_back(std::uint64_t count) {
  if (count == 0) return {};
  return fmt::format(" ({} more not logged)", count);
}

}  // namespace sonvex_log
