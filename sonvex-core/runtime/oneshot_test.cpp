/*
 * Exercises the one-shot channel from coroutines and plain threads. The first two tests spawn a
 * waiting task, then join a thread that ends the sender, so later checks see a settled channel.
 */
#include "sonvex-core/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sonvex-core/runtime/runtime_testing.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

asio::awaitable<std::optional<std::string>> wait_once(OneshotReceiver<std::string> rx) {
  co_return co_await rx.wait();
}

TEST_F(RuntimeTest, OneshotValueReachesEveryReceiverAndStays) {
  auto [tx, rx] = Oneshot<std::string>::make();
  auto other = rx;
  auto waiting = rt_.spawn(wait_once(other));
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("ready")); }).join();
  EXPECT_EQ(waiting.wait_blocking().value(), "ready");
  EXPECT_EQ(run(wait_once(rx)), "ready");
  EXPECT_EQ(run(wait_once(rx)), "ready") << "waiting again sees the same value";
  EXPECT_EQ(rx.wait_for(0s), "ready");
}

TEST_F(RuntimeTest, OneshotDroppedSenderMeansClosed) {
  auto [tx, rx] = Oneshot<std::string>::make();
  auto waiting = rt_.spawn(wait_once(rx));
  // The closure owns the sender, so the thread destroys it unsent as it finishes, and that closes
  // the channel.
  std::thread([tx = std::move(tx)] {}).join();
  EXPECT_EQ(waiting.wait_blocking().value(), std::nullopt);
  EXPECT_EQ(rx.wait_for(1s).error(), RecvError::Closed);
  EXPECT_TRUE(rx.is_ready());
}

TEST(Oneshot, BlockingWaitTimesOutAndSendWithoutReceiversReportsIt) {
  auto [tx, rx] = Oneshot<int>::make();
  EXPECT_EQ(rx.wait_for(1ms).error(), RecvError::Timeout);
  { auto gone = std::move(rx); }
  // The block above destroyed the only receiver, taking the count from 1 to 0; send() still stores
  // the value but returns false.
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace sonvex_core::runtime
