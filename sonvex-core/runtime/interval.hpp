#pragma once
// A periodic tick on a steady timer: the first tick is due at once, each next one a
// period after the one before. Ticks missed while nobody waited come at once, one per
// call, until the schedule is caught up (burst), so a count of ticks stays a count of
// periods.
//
//   Interval ping(co_await asio::this_coro::executor, 500ms);
//   for (;;) { co_await ping.tick(); send_ping(); }
//
// Thread: one coroutine at a time, on the executor given.
// Owns: its timer.
#include <chrono>
#include <memory>

#include "sonvex-core/runtime/detail/awaitable.hpp"

namespace sonvex_core::runtime {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // period > 0.
  Interval(const asio::any_io_executor& ex, Clock::duration period);
  ~Interval();
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  // Completes at the next scheduled tick and returns its scheduled time. Cancellable; a
  // cancelled wait consumes no tick. The Interval must outlive the wait.
  [[nodiscard]] asio::awaitable<Clock::time_point> tick();

  [[nodiscard]] Clock::duration period() const noexcept { return period_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace sonvex_core::runtime
