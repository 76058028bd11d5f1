#include "sonvex-core/runtime/locked.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace sonvex_core::runtime {
namespace {

// Takes a Locked of rank R and runs inner under it.
template <LockRank R>
void hold(void (*inner)()) {
  Locked<int, R> lock;
  lock.with_lock([&](int&) { inner(); });
}
template <LockRank R>
void take() {
  Locked<int, R> lock;
  lock.with_lock([](int&) {});
}

// A try while another thread holds the lock answers at once with nothing.
TEST(LockedTry, AnswersOnlyWhenTheLockIsFree) {
  Locked<int, LockRank::ActiveClient> slot(7);
  EXPECT_EQ(slot.try_with_lock([](const int& v) { return v; }), 7);
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    slot.with_lock([&](int&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  EXPECT_EQ(slot.try_with_lock([](const int& v) { return v; }), std::nullopt);
  EXPECT_FALSE(slot.try_with_lock([](const int&) {}));
  release.set_value();
  holder.join();
  EXPECT_TRUE(slot.try_with_lock([](const int&) {}));
}

TEST(LockedRanks, IncreasingRanksNest) {
  Locked<int, LockRank::StateSlot> slot{1};
  Locked<int, LockRank::ActiveClient> client{2};
  Locked<int, LockRank::PhoneSender> sender{3};
  Locked<int, LockRank::Leaf> leaf{5};
  const int sum = slot.with_lock([&](int& a) {
    return client.with_lock([&](int& b) {
      return sender.with_lock([&](int& c) {
        RankGuard reservation(LockRank::Reservation);
        return leaf.with_lock([&](int& e) { return a + b + c + e; });
      });
    });
  });
  EXPECT_EQ(sum, 11);
}

TEST(LockedRanks, ARankEndsWithItsLockAlsoWhenTheWorkThrows) {
  Locked<int, LockRank::Reservation> reservation;
  Locked<int, LockRank::ActiveClient> client;
  EXPECT_THROW(reservation.with_lock([](int&) { throw std::runtime_error("failed"); }),
               std::runtime_error);
  reservation.with_lock([](int&) {});
  // Neither is held any more, so the lower rank may come first again.
  EXPECT_EQ(client.with_lock([&](int&) { return reservation.with_lock([](int&) { return 4; }); }),
            4);
}

// A unique_lock may let go before a lock taken after it; the rank it held goes with it
// and the one still held keeps its place.
TEST(RankedMutex, LettingGoOutOfOrderKeepsTheHeldRanksRight) {
  RankedMutex<LockRank::PluginTimers> timers;
  RankedMutex<LockRank::TimerQueue> queue;
  std::unique_lock outer(timers);
  std::unique_lock inner(queue);
  outer.unlock();
  // Only TimerQueue is held: PluginTimers under it would be wrong, a Leaf is right.
  take<LockRank::Leaf>();
  inner.unlock();
  // Nothing is held any more, so the order starts again.
  std::lock_guard first(timers);
  EXPECT_TRUE(queue.try_lock());
  queue.unlock();
}

struct WrongNesting {
  const char* name;
  void (*nest)();
  const char* message;
};

void PrintTo(const WrongNesting& c, std::ostream* os) { *os << c.name; }

const WrongNesting kWrongNestings[] = {
    {"ActiveClientUnderReservation",
     [] { hold<LockRank::Reservation>(&take<LockRank::ActiveClient>); },
     "taking ActiveClient while holding Reservation"},
    {"TwoStateSlots", [] { hold<LockRank::StateSlot>(&take<LockRank::StateSlot>); },
     "taking StateSlot while holding StateSlot"},
    {"StateSlotUnderActiveClient", [] { hold<LockRank::ActiveClient>(&take<LockRank::StateSlot>); },
     "taking StateSlot while holding ActiveClient"},
    {"PhoneSenderUnderLeaf", [] { hold<LockRank::Leaf>(&take<LockRank::PhoneSender>); },
     "taking PhoneSender while holding Leaf"},
    {"PluginTimersUnderTheTimerQueue",
     [] {
       RankedMutex<LockRank::TimerQueue> queue;
       RankedMutex<LockRank::PluginTimers> timers;
       std::lock_guard held(queue);
       std::lock_guard taken(timers);
     },
     "taking PluginTimers while holding TimerQueue"},
    {"ALockedValueUnderARankedMutex",
     [] {
       RankedMutex<LockRank::Leaf> leaf;
       std::lock_guard held(leaf);
       take<LockRank::Reservation>();
     },
     "taking Reservation while holding Leaf"},
    {"TheInnerLockStillCountsAfterTheOuterLetGo",
     [] {
       RankedMutex<LockRank::PluginTimers> timers;
       RankedMutex<LockRank::TimerQueue> queue;
       RankedMutex<LockRank::TimerQueue> other_queue;
       std::unique_lock outer(timers);
       std::unique_lock inner(queue);
       outer.unlock();
       std::lock_guard again(other_queue);
     },
     "taking TimerQueue while holding TimerQueue"},
};

class LockedWrongOrder : public ::testing::TestWithParam<WrongNesting> {};

TEST_P(LockedWrongOrder, AbortsNamingBothLocks) {
  if (!kLockRanksChecked) GTEST_SKIP() << "lock ranks are compiled out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().nest(), std::string("lock order violated: ") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(All, LockedWrongOrder, ::testing::ValuesIn(kWrongNestings),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sonvex_core::runtime
