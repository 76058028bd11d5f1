#include "sonvex-core/voice/blocking_calls_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace sonvex_core::voice::testing {
namespace {

// The audio thread's checks pass only if the counter sees what it claims to, in every
// build (the sanitizers' included): each kind once, and nothing outside the scope or on
// another thread.
TEST(BlockingCallCounter, SeesEachKindOnItsOwnThreadOnly) {
  std::mutex mutex;
  std::shared_mutex rwlock;
  {
    BlockingCallCounter counter;
    { std::lock_guard lock(mutex); }
    { std::shared_lock lock(rwlock); }
    { std::unique_lock lock(rwlock); }
    std::thread other([&] { std::lock_guard lock(mutex); });  // counted: a start and a join
    other.join();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    EXPECT_EQ(counter.mutexes(), 1u) << counter.describe();
    EXPECT_EQ(counter.rwlocks(), 2u) << counter.describe();
    EXPECT_EQ(counter.threads(), 2u) << counter.describe();
    EXPECT_EQ(counter.sleeps(), 1u) << counter.describe();
  }
  BlockingCallCounter after;
  EXPECT_EQ(after.mutexes() + after.rwlocks() + after.threads() + after.sleeps(), 0u);
}

}  // namespace
}  // namespace sonvex_core::voice::testing
