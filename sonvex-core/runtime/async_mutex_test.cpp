/*
 * Exercises the mutex with coroutines on the fixture's runtime. One test builds a queue behind a
 * held lock and cancels a waiter in the middle; the other has tasks compete for a lock they keep
 * while suspended.
 */
#include "sonvex-core/runtime/async_mutex.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/runtime/task.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::poll_until;
using testing::RuntimeTest;

using Order = Locked<std::vector<int>, LockRank::Leaf>;

asio::awaitable<void> take_turn(std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<Order> order,
                                int id, CancellationToken token) {
  // The lock stays inside r until the coroutine ends, so the id is recorded while it is held.
  // Index 1 means the token won, and nothing is recorded.
  auto r = co_await (mutex->lock() || token.cancelled());
  if (r.index() != 0) co_return;
  order->with_lock([id](auto& o) { o.push_back(id); });
}

TEST_F(RuntimeTest, AsyncMutexServesWaitersInOrderSkippingACancelledOne) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto order = std::make_shared<Order>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex->try_lock());

  std::vector<CancellationToken> tokens(4);
  std::vector<Task<void>> waiters;
  for (int id = 0; id < 4; ++id) {
    waiters.push_back(rt_.spawn(take_turn(mutex, order, id, tokens[id])));
    // Waiting for each waiter to be queued before spawning the next fixes the arrival order as 0,
    // 1, 2, 3.
    ASSERT_TRUE(poll_until([&] { return mutex->waiting() == std::size_t(id) + 1; }));
  }
  tokens[1].cancel();
  ASSERT_TRUE(poll_until([&] { return mutex->waiting() == 3; }));
  EXPECT_FALSE(mutex->try_lock()) << "try_lock never overtakes a queued waiter";

  // Starts the chain: 0 gets the lock, then 2, then 3, each when the one before it lets go.
  held.reset();
  for (auto& w : waiters) EXPECT_TRUE(w.wait_blocking().has_value());
  EXPECT_EQ(order->with_lock([](auto& o) { return o; }), (std::vector<int>{0, 2, 3}));
  EXPECT_FALSE(mutex->is_locked());
}

// Holds the lock across a suspension while touching an unguarded counter.
asio::awaitable<void> bump(std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<int> counter,
                           int times) {
  for (int i = 0; i < times; ++i) {
    auto lock = co_await mutex->lock();
    int seen = *counter;
    // Suspends between the read and the write. Without the lock, two tasks could both read 7 and
    // both write 8, losing a step and ending below 1600.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    *counter = seen + 1;
  }
}

TEST_F(RuntimeTest, AsyncMutexExcludesAcrossAwaitsOnManyStrands) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<int>(0);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt_.spawn(bump(mutex, counter, 200)));
  for (auto& t : tasks) EXPECT_TRUE(t.wait_blocking().has_value());
  EXPECT_EQ(*counter, 8 * 200);
}

}  // namespace
}  // namespace sonvex_core::runtime
