/*
 * Drives a bounded channel through its public handles, checking what each side is told when the
 * queue fills, closes or loses a handle. The plain tests stay on the test thread with try_send,
 * try_reserve and receive_for; the fixture-based ones run coroutines through run() and rt_.spawn()
 * and mix in plain threads. Capacity is measured from outside, by queueing zeros until a send is
 * refused, so a leaked or doubly returned place shows up as a wrong count.
 */
#include "sonvex-core/runtime/channel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/runtime/task.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST(Channel, TrySendHandsTheValueBackWhenFullOrClosed) {
  // A move-only item proves the hand-back: try_send takes its argument by value, so a refused
  // pointer survives only through the rejected field.
  auto [tx, rx] = Channel<std::unique_ptr<int>>::make(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).ok());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).ok());
  auto full = tx.try_send(std::make_unique<int>(3));
  EXPECT_EQ(full.status, TrySend::Full);
  ASSERT_TRUE(full.rejected && *full.rejected);
  EXPECT_EQ(**full.rejected, 3);
  EXPECT_EQ(fmt::format("{}", full.status), "no available capacity");

  EXPECT_EQ(*rx.receive_for(0s).value(), 1);  // first in, first out
  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(4));
  EXPECT_EQ(closed.status, TrySend::Closed);
  EXPECT_EQ(**closed.rejected, 4);
  EXPECT_EQ(fmt::format("{}", closed.status), "channel closed");
  EXPECT_TRUE(tx.is_closed());
  // What was queued before close() is still delivered.
  EXPECT_EQ(*rx.receive_for(0s).value(), 2);
  EXPECT_EQ(rx.receive_for(0s).error(), RecvError::Closed);
}

TEST(Channel, TryReserveTakesAFreePlaceOrSaysWhyNot) {
  auto [tx, rx] = Channel<int>::make(1);
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit);
  EXPECT_EQ(tx.try_reserve().error(), TrySend::Full);  // the permit holds the only place
  permit->send(7);
  // Sending turned the reserved place into a queued item, so the channel still counts 1 of 1 until
  // the receive below.
  EXPECT_EQ(tx.try_reserve().error(), TrySend::Full);
  EXPECT_EQ(rx.receive_for(0s).value(), 7);
  ASSERT_TRUE(tx.try_reserve());  // dropped unsent: its place comes back
  EXPECT_TRUE(tx.try_send(8).ok());
  rx.close();
  EXPECT_EQ(tx.try_reserve().error(), TrySend::Closed);
  // A default-constructed Sender has no state at all and reports Closed instead of dereferencing
  // it.
  EXPECT_EQ(Sender<int>{}.try_reserve().error(), TrySend::Closed);
}

// Fills every free place with a 0 and says how many there were.
std::size_t fill(const Sender<int>& tx) {
  // These are real queued items, so a caller must drain them before the places are free again.
  std::size_t n = 0;
  while (tx.try_send(0).ok()) ++n;
  return n;
}

std::vector<int> take_all(Receiver<int>& rx) {
  // A zero limit only polls, so the loop ends at the first empty queue, whether that reports
  // Timeout or Closed.
  std::vector<int> got;
  while (auto item = rx.receive_for(0s)) got.push_back(*item);
  return got;
}

asio::awaitable<bool> reserve_until_cancelled(Sender<int> tx, CancellationToken token) {
  // The result index names the side that won: 0 is the reservation, 1 the token. A reservation
  // that completes with Closed would also count as 0.
  auto r = co_await (tx.reserve() || token.cancelled());
  co_return r.index() == 0;
}

TEST_F(RuntimeTest, CapacityComesBackExactlyAfterCancelledReservationsAndDroppedPermits) {
  auto [tx, rx] = Channel<int>::make(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto permit = run(tx.reserve());  // one item and one place taken
  ASSERT_TRUE(permit.has_value());
  // Capacity 4, less one queued item and one reserved place, leaves 2.
  EXPECT_EQ(fill(tx), 2u);
  // Full now: reservations queue up and are cancelled.
  for (int i = 0; i < 5; ++i) {
    CancellationToken token;
    // The cancel may land before or after the reservation starts waiting; no place is freed during
    // the loop, so the token has to win either way.
    std::thread canceller([token] { token.cancel(); });
    EXPECT_FALSE(run(reserve_until_cancelled(tx, token)));
    canceller.join();
  }
  permit->reset();  // a dropped Permit gives its place back
  EXPECT_EQ(fill(tx), 1u);
  EXPECT_EQ(take_all(rx), (std::vector<int>{1, 0, 0, 0}));
  // With the queue emptied and no permit left, all 4 places must be free; one kept by a cancelled
  // reservation would make this smaller.
  EXPECT_EQ(fill(tx), 4u);
}

asio::awaitable<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  while (auto item = co_await rx.receive()) got.push_back(*item);
  co_return got;
}

struct DrainCase {
  const char* name;
  bool blocking;          // receive_for on a plain thread, else receive() in a task
  bool wait_before_drop;  // the receiver already waits on an empty channel
};

// Lets GoogleTest print the case name in place of the raw bytes of the struct.
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }
class LastSenderGone : public testing::RuntimeTestWithParam<DrainCase> {};

TEST_P(LastSenderGone, ReceiverDrainsThenSeesClosed) {
  auto [tx, rx] = Channel<int>::make(8);
  auto second = tx;  // copies count as senders too
  auto permit = run(second.reserve());
  ASSERT_TRUE(permit.has_value());
  std::vector<int> want;
  // With wait_before_drop nothing is queued up front and want ends as {9}; otherwise it ends as
  // {1, 2, 3, 9}.
  if (!GetParam().wait_before_drop) {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i).ok());
    want = {1, 2, 3};
  }
  want.push_back(9);

  std::vector<int> got;
  std::optional<std::thread> receiver;
  std::optional<Task<std::vector<int>>> task;
  if (GetParam().blocking) {
    // Capturing got by reference is sound because the thread is joined before got is read.
    receiver.emplace([&got, rx = std::move(rx)]() mutable {
      for (;;) {
        // The limit turns a missed wake-up into a failed check, since Timeout is not Closed,
        // instead of a test that never ends.
        auto r = rx.receive_for(testing::kHangLimit);
        if (!r) {
          EXPECT_EQ(r.error(), RecvError::Closed);
          return;
        }
        got.push_back(*r);
      }
    });
  } else {
    task = rt_.spawn(drain(std::move(rx)));
  }
  // Senders go from a plain thread; an outstanding Permit still keeps the channel open.
  std::thread([tx = std::move(tx), second = std::move(second)]() mutable {
    // As locals, both senders are destroyed before join() returns, which leaves the permit as the
    // only thing holding the channel open.
    auto a = std::move(tx);
    auto b = std::move(second);
  }).join();
  // Using up the permit delivers 9 and removes the last holder, so the receiver must see 9 first
  // and Closed after it.
  permit->send(9);

  if (receiver) {
    receiver->join();
  } else {
    got = task->wait_blocking().value();
  }
  EXPECT_EQ(got, want);
}

// Both ways of receiving are paired with both starting states; the names become test name
// suffixes, so they stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(All, LastSenderGone,
                         ::testing::Values(DrainCase{"AsyncWithItemsQueued", false, false},
                                           DrainCase{"AsyncAlreadyWaiting", false, true},
                                           DrainCase{"BlockingWithItemsQueued", true, false},
                                           DrainCase{"BlockingAlreadyWaiting", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<bool> send_one(Sender<int> tx, int v) {
  co_return (co_await tx.send(v)).has_value();
}

TEST_F(RuntimeTest, CloseFromAPlainThreadRefusesWaitingAndLaterSenders) {
  auto [tx, rx] = Channel<int>::make(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto waiting = rt_.spawn(send_one(tx, 2));  // waits: the channel is full
  std::thread([&rx] { rx.close(); }).join();
  // Whether close() came before or after the send began to wait, the send must report failure.
  EXPECT_EQ(waiting.wait_blocking(), false);
  EXPECT_FALSE(run(send_one(tx, 3)));
  EXPECT_FALSE(run(tx.reserve()).has_value());
  EXPECT_EQ(rx.receive_for(0s), 1);
  EXPECT_EQ(rx.receive_for(0s).error(), RecvError::Closed);
}

TEST_F(RuntimeTest, DestroyingTheReceiverClosesAndDropsQueuedAndLateItems) {
  auto [tx, rx] = Channel<std::shared_ptr<int>>::make(4);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(item).ok());
  auto permit = run(tx.reserve());
  ASSERT_TRUE(permit.has_value());
  { auto gone = std::move(rx); }
  // The count was 2 while the queue held its copy; destroying the receiver brings it back to 1.
  EXPECT_EQ(item.use_count(), 1) << "the queued copy was dropped";
  permit->send(item);
  EXPECT_EQ(item.use_count(), 1) << "a late Permit::send drops its value";
  EXPECT_EQ(tx.try_send(item).status, TrySend::Closed);
  EXPECT_FALSE(run(tx.send(item)).has_value());
}

asio::awaitable<void> produce(Sender<int> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    // Odd values go through reserve() and even ones through send(), so order must hold across both
    // paths.
    if (i % 2) {
      auto place = co_await tx.reserve();
      if (!place) throw std::runtime_error("closed");
      // The producer is packed above the index, so producer 2 at index 37 sends 200037; this needs
      // count to stay below 100000.
      place->send(producer * 100000 + i);
    } else if (!co_await tx.send(producer * 100000 + i)) {
      throw std::runtime_error("closed");
    }
  }
}

TEST_F(RuntimeTest, ManyProducersKeepTheirOwnOrderThroughASmallChannel) {
  constexpr int kProducers = 6, kCount = 500;
  auto [tx, rx] = Channel<int>::make(3);
  auto receiver = rt_.spawn(drain(std::move(rx)));
  std::vector<Task<void>> producers;
  for (int p = 0; p < kProducers - 1; ++p) producers.push_back(rt_.spawn(produce(tx, p, kCount)));
  // One more producer on a plain thread, without waiting.
  std::thread plain([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      int v = (kProducers - 1) * 100000 + i;
      while (!tx.try_send(v).ok()) std::this_thread::yield();
    }
  });
  for (auto& p : producers) EXPECT_TRUE(p.wait_blocking().has_value());
  producers.clear();
  plain.join();
  auto got = receiver.wait_blocking().value();  // every sender is gone: closed
  ASSERT_EQ(got.size(), std::size_t(kProducers * kCount));
  // next[p] is the index expected from producer p. Producers may interleave freely, but a gap,
  // duplicate or swap within one fails: 500012 is accepted only when next[5] is 12.
  std::vector<int> next(kProducers, 0);
  for (int v : got) {
    int p = v / 100000;
    ASSERT_EQ(v % 100000, next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
}

TEST(Channel, ReceiveForTimesOutOnAnEmptyOpenChannel) {
  // tx stays alive through the check, so the channel is open and the result is Timeout, not
  // Closed.
  auto [tx, rx] = Channel<int>::make(1);
  EXPECT_EQ(rx.receive_for(1ms).error(), RecvError::Timeout);
}

}  // namespace
}  // namespace sonvex_core::runtime
