/*
 * Waits on one timer for a stored due time and moves that time on by a period once the wait
 * succeeds, so the caller's delays do not shift the schedule.
 */
#include "sonvex-core/runtime/interval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace sonvex_core::runtime {

struct Interval::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

Interval::Interval(const asio::any_io_executor& ex, Clock::duration period)
    : impl_(std::make_unique<Impl>(ex)), period_(period), next_(Clock::now()) {
  assert(period > Clock::duration::zero());
}

Interval::~Interval() = default;

asio::awaitable<Interval::Clock::time_point> Interval::tick() {
  auto due = next_;
  impl_->timer.expires_at(due);
  // A cancelled wait throws here, so next_ keeps its value and the same tick stays due.
  co_await impl_->timer.async_wait(asio::use_awaitable);
  // Advance from the schedule, not from now: late ticks then follow at once.
  next_ = due + period_;
  co_return due;
}

}  // namespace sonvex_core::runtime
