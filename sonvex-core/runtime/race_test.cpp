#include "sonvex-core/runtime/race.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "sonvex-core/runtime/raise_count_testing.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/runtime/timeout.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

using testing::never;
using testing::never_void;
using testing::ready;
asio::awaitable<int> throws() {
  throw std::runtime_error("lost");
  co_return 0;
}

TEST_F(RuntimeTest, UnlessCancelledGivesTheValueOrNoneAndCancelsTheLoser) {
  CancellationToken open;
  CancellationToken stopped;
  stopped.cancel();
  EXPECT_EQ(run(unless_cancelled(open, ready(3))), 3);
  // The operation never ends by itself: it must have been cancelled for the race to end.
  EXPECT_EQ(run(unless_cancelled(stopped, never(open))), std::nullopt);
  EXPECT_FALSE(run(unless_cancelled(stopped, never_void(open))));
  // A throwing operation loses: the race waits for the token.
  EXPECT_EQ(run(unless_cancelled(stopped, throws())), std::nullopt);
}

TEST_F(RuntimeTest, FirstOfNamesTheSideThatEndedFirst) {
  CancellationToken open;
  CancellationToken stopped;
  stopped.cancel();
  EXPECT_EQ(run(first_of(never_void(open), never_void(stopped))), 1u);
  EXPECT_EQ(run(first_of(never_void(stopped), never_void(open))), 0u);
}

TEST_F(RuntimeTest, CancelledWithinSaysWhetherTheTokenCameFirst) {
  CancellationToken open;
  CancellationToken stopped;
  stopped.cancel();
  EXPECT_TRUE(run(cancelled_within(stopped, testing::kHangLimit)));
  EXPECT_FALSE(run(cancelled_within(open, 1ms)));
  CancellationToken later;
  std::thread canceller([later] { later.cancel(); });
  EXPECT_TRUE(run(cancelled_within(later, testing::kHangLimit)));
  canceller.join();
}

// Losing is what a deadline or a token does nearly every time: it is no exception.
TEST_F(RuntimeTest, ALostDeadlineOrTokenRaisesNothing) {
  CancellationToken open;
  const auto raised = testing::raised_exceptions();
  EXPECT_EQ(run(unless_cancelled(open, ready(3))), 3);
  EXPECT_EQ(run(with_timeout(testing::kHangLimit, ready(4))), 4);
  EXPECT_FALSE(run(cancelled_within(open, 1ms)));
  EXPECT_EQ(testing::raised_exceptions() - raised, 0u);
}

}  // namespace
}  // namespace sonvex_core::runtime
