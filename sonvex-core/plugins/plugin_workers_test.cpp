/*
 * Checks how draining the per-plugin threads deals with jobs that queue more jobs, a job that
 * outlasts the deadline, a call from one of those threads, and an idle table. Jobs that write to a
 * test's locals hold them by reference, and `workers` is destroyed after most of those locals, so
 * the tests drain before the locals go out of scope.
 */
#include "sonvex-core/plugins/plugin_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace sonvex_core::plugins {
namespace {

using namespace std::chrono_literals;

// Ample on a loaded machine; a drain that works never comes near it.
constexpr auto kDrainDeadline = std::chrono::milliseconds(60s);

// Each job queues the next on the other plugin's thread, so the queues are empty
// for a moment while a job still runs.
void ping_pong(PluginWorkers& workers, std::atomic<int>& ran, int left, bool on_a) {
  // Counted on entry, so a start with left = 30 gives 31 runs, 30 down to 0, and the last posts
  // nothing.
  ++ran;
  if (left == 0) return;
  const char* next = on_a ? "dev.b" : "dev.a";
  ASSERT_TRUE(workers.post(
      next, [&workers, &ran, left, on_a] { ping_pong(workers, ran, left - 1, !on_a); }));
}

TEST(PluginWorkersDrain, WaitsForTheJobsThatJobsQueue) {
  PluginWorkers workers;
  // Repeated because the moment with both queues empty depends on timing.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran = 0;
    ASSERT_TRUE(workers.post("dev.a", [&] { ping_pong(workers, ran, 30, true); }));
    ASSERT_TRUE(workers.drain(kDrainDeadline));
    EXPECT_EQ(ran.load(), 31) << "round " << round;
  }
}

TEST(PluginWorkersDrain, SaysSoWhenAJobOutlastsTheDeadline) {
  PluginWorkers workers;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> after = false;
  ASSERT_TRUE(workers.post("dev.a", [released] { released.wait(); }));
  // Queued behind the blocked job on the same thread, so `after` can turn true only once `release`
  // is set.
  ASSERT_TRUE(workers.post("dev.a", [&] { after = true; }));
  EXPECT_FALSE(workers.drain(50ms));
  release.set_value();
  EXPECT_TRUE(workers.drain(kDrainDeadline));
  EXPECT_TRUE(after.load());
}

TEST(PluginWorkersDrain, FromAPluginThreadWaitsForTheOthersOnly) {
  PluginWorkers workers;
  std::atomic<bool> other_ran = false;
  std::promise<bool> inner;
  ASSERT_TRUE(workers.post("dev.a", [&] {
    (void)workers.post("dev.b", [&] { other_ran = true; });
    const bool drained = workers.drain(kDrainDeadline);
    inner.set_value(drained && other_ran.load());
  }));
  auto inner_result = inner.get_future();
  EXPECT_TRUE(inner_result.get());
  // `inner` is set before the job has returned; this waits for its end.
  EXPECT_TRUE(workers.drain(kDrainDeadline));
}

TEST(PluginWorkersDrain, WithNothingQueuedReturnsAtOnce) {
  PluginWorkers workers;
  EXPECT_TRUE(workers.drain(0ms));
  ASSERT_TRUE(workers.post("dev.a", [] {}));
  EXPECT_TRUE(workers.drain(kDrainDeadline));
  EXPECT_TRUE(workers.drain(0ms));
}

}  // namespace
}  // namespace sonvex_core::plugins
