/*
 * Checks the permit count on one thread, then under contention from eight.
 */
#include "sonvex-core/runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sonvex_core::runtime {
namespace {

TEST(CountingSemaphore, TurnsAwayWhenEmptyAndPermitsComeBack) {
  CountingSemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  a.reset();
  auto c = sem.try_acquire();
  EXPECT_TRUE(c);
  EXPECT_EQ(sem.available(), 0u);
  {
    auto outlives = std::move(*b);
    // Declared after outlives and so destroyed before it: that permit returns to a count whose
    // semaphore is gone.
    CountingSemaphore gone = std::move(sem);  // permits share the count, not the object
  }
  c.reset();
}

TEST(CountingSemaphore, NeverHandsOutMoreThanItHasAcrossThreads) {
  CountingSemaphore sem(3);
  std::atomic<int> holders{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto p = sem.try_acquire()) {
          int now = ++holders;
          int seen = most.load();
          // A failed exchange reloads seen, so the loop ends once a peak at least as high is
          // recorded.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Must precede p giving its permit back; otherwise another thread could acquire it and
          // push holders to 4 with 3 permits.
          --holders;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace sonvex_core::runtime
