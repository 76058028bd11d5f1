/*
 * Checks an unbounded channel through its non-waiting and timed calls, on one thread and across
 * two. Each test makes its own channel and closes an end by moving it away or overwriting it, then
 * looks at what the other end reports.
 */
#include "sonvex-core/runtime/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;

TEST(UnboundedChannel, KeepsOrderBeyondItsFirstArrayAndReportsEmpty) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.try_receive(), i);
  EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Timeout));
}

TEST(UnboundedChannel, SendHandsTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = make_unbounded_channel<std::string>();
  { auto gone = std::move(rx); }
  // The receiver died with the block above, so the error carries the string back to the caller.
  EXPECT_EQ(tx.send("line"), std::unexpected(std::string("line")));
  EXPECT_FALSE(tx.with_shared([](NoSharedState&) {}));
}

TEST(UnboundedChannel, ClosedOnlyAfterTheLastSenderAndTheQueueAreGone) {
  auto [tx, rx] = make_unbounded_channel<int>();
  auto copy = tx;
  ASSERT_TRUE(copy.send(7));
  // Overwriting both handles drops both senders; the queued 7 must still come out before Closed
  // does.
  tx = UnboundedSender<int>();
  copy = UnboundedSender<int>();
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError::Closed));
}

TEST(UnboundedChannel, WaitingReceiverWakesForASendFromAnotherThread) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // The only live sender moves into the thread's callable and goes with it, so the last receive
  // ends with Closed rather than a timeout.
  std::thread sender([tx = std::move(tx)]() mutable { (void)tx.send(3); });
  auto got = rx.receive_for(60s);
  sender.join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(rx.receive_for(60s), std::unexpected(RecvError::Closed));
}

}  // namespace
}  // namespace sonvex_core::runtime
