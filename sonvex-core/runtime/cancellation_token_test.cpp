/*
 * Checks how cancellation spreads through a tree of tokens, and that waiting coroutines wake
 * whether they wait before or after it.
 */
#include "sonvex-core/runtime/cancellation_token.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/runtime/task.hpp"

namespace sonvex_core::runtime {
namespace {

using testing::RuntimeTest;

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  // Cancelling one child must reach neither its parent nor the other child.
  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

// Counts a wake-up only if the wait ends without an error, since an error would throw past the
// increment.
asio::awaitable<void> wait_for(CancellationToken token, std::shared_ptr<std::atomic<int>> woken) {
  co_await token.cancelled();
  ++*woken;
}

TEST_F(RuntimeTest, CancelFromAPlainThreadWakesEveryWaiterIncludingChildren) {
  CancellationToken root;
  auto child = root.child();
  auto woken = std::make_shared<std::atomic<int>>(0);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    // Odd numbers wait on the root and even ones on the child, eight each.
    tasks.push_back(rt_.spawn(wait_for(i % 2 ? root : child, woken)));
  }
  // Some tasks may not be waiting yet when this runs; they then complete at once, so the count is
  // 16 either way.
  std::thread([root] { root.cancel(); }).join();
  for (auto& t : tasks) EXPECT_TRUE(t.wait_blocking().has_value());
  EXPECT_EQ(*woken, 16);
  // A waiter that comes late completes at once.
  run(wait_for(child, woken));
  EXPECT_EQ(*woken, 17);
}

asio::awaitable<bool> completes_as_a_value(CancellationToken token) {
  // as_tuple returns the error code as a value where use_awaitable alone would throw it.
  auto [ec] = co_await token.cancelled(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

TEST_F(RuntimeTest, CancelledTakesOtherCompletionTokens) {
  CancellationToken token;
  token.cancel();
  EXPECT_TRUE(run(completes_as_a_value(token)));
}

}  // namespace
}  // namespace sonvex_core::runtime
