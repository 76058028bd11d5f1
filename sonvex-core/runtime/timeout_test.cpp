/*
 * Checks the outcomes of with_timeout: a value in time, TimedOut, and an abort of the calling
 * task. The generous kHangLimit is used where the timer must not win, 1 ms where it must.
 */
#include "sonvex-core/runtime/timeout.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

using testing::never;
using testing::never_void;
using testing::ready;

TEST_F(RuntimeTest, WithTimeoutGivesTheValueOrTimedOut) {
  CancellationToken token;
  EXPECT_EQ(run(with_timeout(testing::kHangLimit, ready(3))), 3);
  EXPECT_EQ(run(with_timeout(1ms, never(token))), std::unexpected(TimedOut{}));
  EXPECT_EQ(run(with_timeout(1ms, never_void(token))), std::unexpected(TimedOut{}));
  // Once the token is cancelled the same operation completes, and that counts as success, not as a
  // timeout.
  token.cancel();
  EXPECT_TRUE(run(with_timeout(testing::kHangLimit, never_void(token))).has_value());
  EXPECT_EQ(fmt::format("{}", TimedOut{}), "deadline has elapsed");
}

asio::awaitable<std::expected<int, TimedOut>> long_wait(CancellationToken token) {
  co_return co_await with_timeout(testing::kHangLimit, never(token));
}

// A timeout would arrive as a task value holding TimedOut, so a missing value shows that the abort
// passed through the race to the task.
TEST_F(RuntimeTest, AbortingTheCallerEndsAWaitWithATimeoutAsAborted) {
  CancellationToken token;
  auto task = rt_.spawn(long_wait(token));
  task.abort();
  auto result = task.wait_blocking();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_aborted());
}

}  // namespace
}  // namespace sonvex_core::runtime
