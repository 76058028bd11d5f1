// Every waiting operation of the runtime, raced through `||` from both sides, and
// aborted inside a task. A cancelled wait must leave the primitive as it found it: the
// release that follows still lets exactly the next wait through.
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>

#include "sonvex-core/runtime/async_mutex.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/runtime/thread_exit.hpp"
#include "sonvex-core/runtime/timeout.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace testing;
using asio::awaitable;

// One waiting operation and the event that lets it finish. Destroying it releases
// whatever still waits.
struct Waiting {
  virtual ~Waiting() = default;
  // Waits; throws when the primitive misbehaves (wrong value, closed).
  virtual awaitable<void> wait() = 0;
  // Lets one wait (this one or the next) through; from a plain thread.
  virtual void release() = 0;
};

// Gtest's ASSERT_ macros expand to a plain return, which a coroutine can't contain; a throw
// carries the failure up through the co_await chain instead.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Cancellation lasts, so a release that comes before the wait still lets it through.
struct TokenWait final : Waiting {
  CancellationToken token;
  awaitable<void> wait() override { return token.cancelled(); }
  void release() override { token.cancel(); }
  ~TokenWait() override { release(); }
};

// The coroutine is static and takes a shared_ptr to its object: the frame then owns the object,
// and a wait that is still unwinding can't outlive the channel it uses. A member coroutine would
// hold only a bare this. The other wait types that derive from enable_shared_from_this work the
// same way.
struct ReceiveWait final : Waiting, std::enable_shared_from_this<ReceiveWait> {
  std::pair<Sender<int>, Receiver<int>> ch = Channel<int>::make(8);
  static awaitable<void> receive(std::shared_ptr<ReceiveWait> self) {
    auto item = co_await self->ch.second.receive();
    // A result without a value compares unequal to 42, so a closed channel throws here too.
    require(item == 42, "receive: wrong item");
  }
  awaitable<void> wait() override { return receive(shared_from_this()); }
  void release() override { require(ch.first.try_send(42).ok(), "receive: no room"); }
};

// A full channel of capacity 1: a place opens when the plain thread takes the item.
struct SendWait final : Waiting, std::enable_shared_from_this<SendWait> {
  bool via_reserve;
  std::pair<Sender<int>, Receiver<int>> ch = Channel<int>::make(1);
  explicit SendWait(bool reserve) : via_reserve(reserve) {
    require(ch.first.try_send(1).ok(), "send: prefill");
  }
  static awaitable<void> send(std::shared_ptr<SendWait> self) {
    if (self->via_reserve) {
      // Reserving splits the send in two: the wait is for the place alone, and handing over the
      // value afterwards needs no co_await.
      auto place = co_await self->ch.first.reserve();
      require(place.has_value(), "reserve: closed");
      place->send(2);
    } else {
      auto sent = co_await self->ch.first.send(2);
      require(sent.has_value(), "send: closed");
    }
  }
  awaitable<void> wait() override { return send(shared_from_this()); }
  // Takes the oldest item without waiting. The prefilled 1 leaves first, which opens the single
  // place that a pending or later send fills with its 2.
  void release() override { require(ch.second.receive_for(0s).has_value(), "send: empty"); }
};

struct LockWait final : Waiting, std::enable_shared_from_this<LockWait> {
  AsyncMutex mutex;
  // Declared after mutex, so it is destroyed first and a lock still held is given up while the
  // mutex exists. It sits in a Locked because release() may run on a different thread from the one
  // that built the object.
  Locked<std::optional<AsyncLock>, LockRank::Leaf> held;
  LockWait() {
    // Taking the free mutex here makes the first wait() block until release() destroys this lock.
    held.with_lock([&](auto& h) { h = mutex.try_lock(); });
  }
  static awaitable<void> lock(std::shared_ptr<LockWait> self) {
    auto lock = co_await self->mutex.lock();
    require(lock.owns_lock(), "lock: not owned");
  }
  awaitable<void> wait() override { return lock(shared_from_this()); }
  void release() override {
    held.with_lock([](auto& h) { h.reset(); });
  }
};

struct TaskWait final : Waiting, std::enable_shared_from_this<TaskWait> {
  // Must stay above task: members are initialised in declaration order, and the constructor passes
  // this token to the coroutine it spawns.
  CancellationToken token;
  Task<int> task;
  explicit TaskWait(Runtime& rt) : task(rt.spawn(blocked(token))) {}
  // Cancels the token so that the spawned task can finish even when a test stopped before its
  // release.
  ~TaskWait() override { release(); }
  static awaitable<int> blocked(CancellationToken token) {
    co_await token.cancelled();
    co_return 5;
  }
  static awaitable<void> join(std::shared_ptr<TaskWait> self) {
    // Cancelling this join must not cancel the task itself: after a lost race the next join still
    // expects the 5 that blocked() returns once the token is cancelled.
    auto result = co_await self->task.wait();
    require(result == 5, "task: wrong result");
  }
  awaitable<void> wait() override { return join(shared_from_this()); }
  void release() override { token.cancel(); }
};

struct OneshotWait final : Waiting, std::enable_shared_from_this<OneshotWait> {
  // Only the sender is locked, since release() may use it from a plain thread; after construction
  // the receiver is touched by the waiting coroutine alone.
  Locked<OneshotSender<int>, LockRank::Leaf> tx;
  OneshotReceiver<int> rx;
  OneshotWait() {
    auto [s, r] = Oneshot<int>::make();
    tx.with_lock([&](auto& t) { t = std::move(s); });
    rx = std::move(r);
  }
  static awaitable<void> receive(std::shared_ptr<OneshotWait> self) {
    auto value = co_await self->rx.wait();
    require(value == 9, "oneshot: wrong value");
  }
  awaitable<void> wait() override { return receive(shared_from_this()); }
  void release() override {
    tx.with_lock([](auto& t) {
      if (t) t.send(9);
    });
  }
};

struct BlockingWait final : Waiting {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  asio::any_io_executor pool;
  explicit BlockingWait(Runtime& rt) : pool(rt.blocking_executor()) {}
  // Opens the gate so that no job stays blocked in a pool thread once the test is over.
  ~BlockingWait() override { release(); }
  awaitable<void> wait() override {
    // The callable holds its own shared_ptr to the gate, so a job still blocked after its wait was
    // cancelled does not depend on this object.
    return run_blocking(pool, [gate = gate] { gate->wait(); });
  }
  void release() override { gate->open(); }
};

struct ThreadExitWait final : Waiting {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  NamedThread thread;
  ThreadExitWait() {
    auto started = NamedThread::start("sonvex-test", [gate = gate] { gate->wait(); });
    require(started.has_value(), "thread: not started");
    thread = std::move(*started);
  }
  ~ThreadExitWait() override {
    // The gate has to open before the join: the thread's body returns only after gate->wait(), and
    // the join would otherwise block forever.
    release();
    thread.join();
  }
  static awaitable<void> exit(OneshotReceiver<ThreadExit> signal) {
    auto status = co_await signal.wait();
    require(status == ThreadExit::Ok, "thread: bad exit");
  }
  // Each wait asks for a new exit signal, which the coroutine frame then owns; a wait that was
  // cancelled therefore takes nothing from the next one.
  awaitable<void> wait() override { return exit(exit_signal(thread)); }
  void release() override { gate->open(); }
};

struct WaitCase {
  const char* name;
  // A plain function pointer, so the factories capture nothing; each test calls its factory with
  // the fixture's runtime and gets a fresh primitive.
  std::shared_ptr<Waiting> (*make)(Runtime&);
};

// Gtest finds this overload by argument-dependent lookup and prints the case's name instead of its
// raw bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

const WaitCase kWaitCases[] = {
    {"TokenCancelled",
     [](Runtime&) -> std::shared_ptr<Waiting> { return std::make_shared<TokenWait>(); }},
    {"Receive",
     [](Runtime&) -> std::shared_ptr<Waiting> { return std::make_shared<ReceiveWait>(); }},
    {"Send",
     [](Runtime&) -> std::shared_ptr<Waiting> { return std::make_shared<SendWait>(false); }},
    {"Reserve",
     [](Runtime&) -> std::shared_ptr<Waiting> { return std::make_shared<SendWait>(true); }},
    {"Lock", [](Runtime&) -> std::shared_ptr<Waiting> { return std::make_shared<LockWait>(); }},
    {"TaskWait",
     [](Runtime& rt) -> std::shared_ptr<Waiting> { return std::make_shared<TaskWait>(rt); }},
    {"OneshotWait",
     [](Runtime&) -> std::shared_ptr<Waiting> { return std::make_shared<OneshotWait>(); }},
    {"RunBlocking",
     [](Runtime& rt) -> std::shared_ptr<Waiting> { return std::make_shared<BlockingWait>(rt); }},
    {"ThreadExit",
     [](Runtime&) -> std::shared_ptr<Waiting> { return std::make_shared<ThreadExitWait>(); }},
};

enum class Side { Left, Right };
enum class Rival { PlainThreadCancel, Timer };

// True when the waiting operation won.
awaitable<bool> race(std::shared_ptr<Waiting> w, Side side, awaitable<void> rival) {
  if (side == Side::Left) {
    // Both operands yield void, so only the variant's index tells who finished: 0 for the left, 1
    // for the right. The operator cancels the loser and resumes once that side has ended too, so
    // no wait is left over when race() returns.
    auto r = co_await (w->wait() || std::move(rival));
    co_return r.index() == 0;
  }
  auto r = co_await (std::move(rival) || w->wait());
  co_return r.index() == 1;
}

awaitable<void> short_timer() {
  // Leaves the waiting operation at least 1 ms to suspend before the timer's end cancels it.
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
}

// A wait still stuck after half of kHangLimit comes back as false, which the tests report as a
// failed expectation.
awaitable<bool> wait_within(std::shared_ptr<Waiting> w) {
  auto done = co_await with_timeout(kHangLimit / 2, w->wait());
  co_return done.has_value();
}

std::string side_name(Side s) { return s == Side::Left ? "Left" : "Right"; }
void PrintTo(Side s, std::ostream* os) { *os << side_name(s); }
void PrintTo(Rival r, std::ostream* os) {
  *os << (r == Rival::Timer ? "Timer" : "PlainThreadCancel");
}

using LoseParam = std::tuple<WaitCase, Side, Rival>;
class WaitLosesRace : public RuntimeTestWithParam<LoseParam> {};

// Builds names such as ReceiveLeftVsTimer; gtest wants them unique and made of letters, digits and
// underscores.
std::string lose_name(const ::testing::TestParamInfo<LoseParam>& info) {
  const auto& [c, side, rival] = info.param;
  return std::string(c.name) + side_name(side) +
         (rival == Rival::Timer ? "VsTimer" : "VsPlainThreadCancel");
}

TEST_P(WaitLosesRace, AndLeavesThePrimitiveIntact) {
  auto [c, side, rival] = GetParam();
  auto w = c.make(rt_);
  CancellationToken token;
  std::optional<std::thread> canceller;
  bool op_won = false;
  if (rival == Rival::Timer) {
    op_won = run(race(w, side, short_timer()));
  } else {
    // The cancel may land before, during or after the start of the race, so the wait can be cut
    // off at different points from run to run.
    canceller.emplace([token] { token.cancel(); });
    op_won = run(race(w, side, token.cancelled()));
    canceller->join();
  }
  // Nothing has released the operation so far, so only the rival can finish.
  EXPECT_FALSE(op_won);
  // With Send, this takes the prefilled 1 and opens the only place. Had the cancelled send stayed
  // queued, it would fill that place and the new wait below would run into its limit.
  w->release();
  EXPECT_TRUE(run(wait_within(w))) << "the cancelled wait took what the release gave";
}

// 9 cases, 2 sides and 2 rivals give 36 tests.
INSTANTIATE_TEST_SUITE_P(
    All, WaitLosesRace,
    ::testing::Combine(::testing::ValuesIn(kWaitCases), ::testing::Values(Side::Left, Side::Right),
                       ::testing::Values(Rival::PlainThreadCancel, Rival::Timer)),
    lose_name);

using WinParam = std::tuple<WaitCase, Side>;
class WaitWinsRace : public RuntimeTestWithParam<WinParam> {};

std::string win_name(const ::testing::TestParamInfo<WinParam>& info) {
  const auto& [c, side] = info.param;
  return std::string(c.name) + side_name(side);
}

// The rival is a token wait nobody cancels, so it is the runtime's own primitive that
// has to give way.
TEST_P(WaitWinsRace, WhenReleasedFromAPlainThread) {
  auto [c, side] = GetParam();
  auto w = c.make(rt_);
  CancellationToken never;
  // The release may come before the wait has begun, so the primitive has to remember it. The
  // thread holds its own shared_ptr to the object.
  std::thread releaser([w] { w->release(); });
  bool op_won = run(race(w, side, never.cancelled()));
  releaser.join();
  EXPECT_TRUE(op_won);
  // Losing the race ends the wait on the token but must leave the token itself uncancelled.
  EXPECT_FALSE(never.is_cancelled());
}

INSTANTIATE_TEST_SUITE_P(All, WaitWinsRace,
                         ::testing::Combine(::testing::ValuesIn(kWaitCases),
                                            ::testing::Values(Side::Left, Side::Right)),
                         win_name);

class AbortedWhileWaiting : public RuntimeTestWithParam<WaitCase> {};

TEST_P(AbortedWhileWaiting, EndsPromptlyAsAborted) {
  auto w = GetParam().make(rt_);
  auto task = rt_.spawn(w->wait());
  // Follows the spawn at once, so the abort may reach the task before its first suspension or
  // during the wait; both must end as aborted.
  task.abort();
  // The bounded wait comes first: if the abort is lost, the test fails here instead of hanging in
  // the unbounded wait_blocking() below.
  ASSERT_TRUE(task.handle().wait_blocking_for(kHangLimit));
  auto result = task.wait_blocking();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_aborted()) << result.error().message;
  w->release();
  EXPECT_TRUE(run(wait_within(w)));
}

INSTANTIATE_TEST_SUITE_P(All, AbortedWhileWaiting, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_core::runtime
