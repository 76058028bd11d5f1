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
