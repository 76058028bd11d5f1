/*
 * Checks the worker's two promises against a real loop: tasks run in posting order on another
 * thread, and nothing posted after a stop runs.
 */
#include "sonvex-core/discovery/detail/avahi_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sonvex_core::discovery::detail {
namespace {

TEST(AvahiWorker, RunsPostedTasksInOrderOnItsOwnThread) {
  auto worker = AvahiWorker::start();
  ASSERT_TRUE(worker) << worker.error();
  std::vector<int> order;
  std::thread::id ran_on;
  for (int i = 0; i < 3; ++i)
    (*worker)->post([&order, i](const AvahiPoll*) { order.push_back(i); });
  // Queued behind the three posts, so its answer means they have run. Waiting on the future also
  // orders their writes before the reads below, so order and ran_on need no lock.
  auto answer = (*worker)->call([&](const AvahiPoll* poll) {
    ran_on = std::this_thread::get_id();
    return poll != nullptr;
  });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(*answer);
  EXPECT_EQ(order, (std::vector{0, 1, 2}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(AvahiWorker, TasksAfterTheStopAreDroppedAndCallsSayWhy) {
  auto worker = AvahiWorker::start();
  ASSERT_TRUE(worker) << worker.error();
  std::atomic<int> ran = 0;
  (*worker)->post([&](const AvahiPoll*) { ++ran; });
  (*worker)->stop();
  // The loop ends once the tasks posted before the stop have run.
  auto late = (*worker)->call([&](const AvahiPoll*) { ++ran; }, std::chrono::milliseconds(200));
  (*worker)->post([&](const AvahiPoll*) { ++ran; });
  // The dropped call stays in the queue with its promise unbroken, which is why it ended by
  // timeout.
  worker->reset();  // joins
  EXPECT_EQ(ran.load(), 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the mDNS responder did not answer in time");
}

}  // namespace
}  // namespace sonvex_core::discovery::detail
