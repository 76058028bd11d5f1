/*
 * Runs a coroutine that ticks, stalls and ticks again, then checks the recorded due times rather
 * than the times of waking, so a slow machine cannot fail the spacing checks.
 */
#include "sonvex-core/runtime/interval.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "sonvex-core/runtime/runtime_testing.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;
using Clock = Interval::Clock;

struct Ticks {
  Clock::time_point created;
  std::vector<Clock::time_point> due;
  Clock::time_point after_last;
};

// One tick, a stall of three and a half periods, then four more ticks.
asio::awaitable<Ticks> tick_through_a_stall(Clock::duration period) {
  auto ex = co_await asio::this_coro::executor;
  Ticks t;
  t.created = Clock::now();
  Interval interval(ex, period);
  t.due.push_back(co_await interval.tick());
  // With a 20 ms period the stall lasts 70 ms: the ticks due at 20, 40 and 60 ms are then past and
  // complete at once, while the one due at 80 ms normally still has to be waited for.
  asio::steady_timer stall(ex, period * 7 / 2);
  co_await stall.async_wait(asio::use_awaitable);
  for (int i = 0; i < 4; ++i) t.due.push_back(co_await interval.tick());
  t.after_last = Clock::now();
  co_return t;
}

TEST_F(RuntimeTest, IntervalTicksAtOnceThenBurstsThroughMissedTicks) {
  constexpr auto kPeriod = 20ms;
  auto t = run(tick_through_a_stall(kPeriod));
  ASSERT_EQ(t.due.size(), 5u);
  EXPECT_GE(t.due[0], t.created);
  EXPECT_LE(t.due[0], t.created + kPeriod) << "the first tick is due at once";
  for (std::size_t i = 1; i < t.due.size(); ++i) {
    EXPECT_EQ(t.due[i] - t.due[i - 1], kPeriod) << "tick " << i << " was skipped or shifted";
  }
  // The last tick may not complete before its due time.
  EXPECT_GE(t.after_last, t.due[4]);
}

}  // namespace
}  // namespace sonvex_core::runtime
