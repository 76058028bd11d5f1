/*
 * Checks that an exception thrown under the exclusive lock shuts out all later lockers, and that
 * try_lock gives up on a held lock.
 */
#include "sonvex-plugin/poisonable.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace sonvex_plugin {
namespace {

TEST(Poisonable, AnExceptionLeavingTheExclusiveSidePoisonsForGood) {
  Poisonable<int, std::shared_mutex> value(1);
  {
    // This block must end before lock() below, which would otherwise wait forever on this thread's
    // own shared hold.
    auto g = value.lock_shared();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 1);
  }
  try {
    auto g = value.lock();
    **g = 2;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.lock_shared());
  EXPECT_FALSE(value.try_lock());
}

TEST(Poisonable, TryLockRefusesAHeldLockAndTheHookPoisons) {
  Poisonable<int> value;
  auto held = value.lock();
  ASSERT_TRUE(held);
  // Tried from a second thread because try_lock on a std::mutex the caller already owns is
  // undefined.
  std::thread([&] { EXPECT_FALSE(value.try_lock()); }).join();
  held.reset();
  EXPECT_TRUE(value.try_lock());
  value.poison_for_testing();
  EXPECT_FALSE(value.lock());
}

}  // namespace
}  // namespace sonvex_plugin
