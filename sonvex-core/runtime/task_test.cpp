/*
 * Checks how tasks end and how groups observe, join and abort them. Small coroutines stand for the
 * possible endings: a value, an exception, a wait that only an abort ends, and a cleanup that goes
 * on after the abort. The tests spawn them on the fixture's runtime and compare what the handles
 * report, from a plain thread with wait_blocking or through run.
 */
#include "sonvex-core/runtime/task.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RuntimeTest;

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<int> throws_boom() {
  throw std::runtime_error("boom");
  // The unreachable co_return makes this a coroutine, so the exception is thrown inside the task
  // and not at the call in the test.
  co_return 0;
}
// The tests never cancel the token they pass, so only an abort ends this and the 1 is not expected
// anywhere.
asio::awaitable<int> blocked(CancellationToken token) {
  co_await token.cancelled();
  co_return 1;
}
asio::awaitable<int> ignores_cancellation(int spins) {
  // No co_await: nothing can stop it, so it ends with its value.
  int sum = 0;
  for (int i = 0; i < spins; ++i) sum += i % 3;
  co_return sum >= 0 ? 7 : 0;
}

TEST_F(RuntimeTest, TaskReportsValueFailureAndAbort) {
  CancellationToken never;
  struct Row {
    const char* name;
    Task<int> task;
    bool abort;
    TaskResult<int> want;
  };
  // All four tasks are spawned before the loop looks at the first, so they may run side by side;
  // each abort is sent only when its row is reached.
  std::vector<Row> rows;
  rows.push_back({"value", rt_.spawn(answer()), false, 42});
  rows.push_back({"failed", rt_.spawn(throws_boom()), false,
                  std::unexpected(TaskError{TaskErrorKind::Failed, "boom"})});
  rows.push_back({"aborted", rt_.spawn(blocked(never)), true,
                  std::unexpected(TaskError{TaskErrorKind::Aborted, ""})});
  rows.push_back({"ignores abort", rt_.spawn(ignores_cancellation(1000)), true, 7});
  for (auto& r : rows) {
    if (r.abort) r.task.abort();
    auto got = r.task.wait_blocking();
    SCOPED_TRACE(r.name);
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *r.want);
    } else {
      EXPECT_EQ(got.error().kind, r.want.error().kind);
      EXPECT_EQ(got.error().message, r.want.error().message);
    }
    EXPECT_TRUE(r.task.is_finished());
    r.task.abort();  // no effect once ended
    // The int is copied out by each wait, so waiting again, blocking or from a coroutine, gives
    // the same outcome.
    EXPECT_EQ(r.task.wait_blocking().has_value(), r.want.has_value());
    EXPECT_EQ(run(r.task.wait()).has_value(), r.want.has_value()) << "a Task stays valid";
  }
}

// One task fails, one returns and one is aborted; only the failure may reach the observer, so the
// list holds just "boom".
TEST_F(RuntimeTest, GroupReportsFailuresToItsObserver) {
  auto failures = std::make_shared<Locked<std::vector<std::string>, LockRank::Leaf>>();
  TaskGroup group([failures](const TaskError& e) {
    failures->with_lock([&](auto& f) { f.push_back(fmt::format("{}", e)); });
  });
  CancellationToken never;
  auto a = group.spawn(rt_.executor(), throws_boom());
  auto b = group.spawn(rt_.executor(), answer());
  auto c = group.spawn(rt_.executor(), blocked(never));
  c.abort();
  run(group.join_all());
  // Needs no further waiting: a task calls the observer before it wakes its joiners.
  EXPECT_EQ(failures->with_lock([](auto& f) { return f; }), std::vector<std::string>{"boom"});
  EXPECT_TRUE(group.is_empty());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// After the abort it still needs a moment to clean up, awaiting with cancellation reset.
asio::awaitable<int> slow_to_stop(CancellationToken never,
                                  std::shared_ptr<std::atomic<bool>> done) {
  try {
    co_await never.cancelled();
  } catch (const boost::system::system_error&) {
  }
  // Without the reset the coroutine would still count as cancelled, and the next co_await would
  // throw instead of sleeping.
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(20ms);
  *done = true;
  co_return 0;
}

TEST_F(RuntimeTest, JoinAllForAbortsATaskThatIgnoresItsDeadlineAndWaitsForItsEnd) {
  TaskGroup group;
  CancellationToken never;
  auto quick = group.spawn(rt_.executor(), answer());
  auto stuck = group.spawn(rt_.executor(), blocked(never));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto stubborn = group.spawn(rt_.executor(), slow_to_stop(never, done));
  // The join starts with the last task, slow_to_stop, which is still waiting at 30 ms. It is then
  // aborted and needs another 20 ms, so the join returns false after about 50 ms.
  EXPECT_FALSE(run(group.join_all_for(30ms)));
  EXPECT_TRUE(*done) << "join_all_for returned before the aborted task ended";
  EXPECT_EQ(quick.wait_blocking(), 42);
  EXPECT_TRUE(stuck.wait_blocking().error().is_aborted());
  // It caught the cancellation and returned normally, so it reports its value 0 and not Aborted.
  EXPECT_EQ(stubborn.wait_blocking(), 0);
  EXPECT_TRUE(group.is_empty());

  // A group whose join ran past its deadline can take new tasks, and the next join starts with a
  // fresh deadline.
  auto again = group.spawn(rt_.executor(), answer());
  EXPECT_TRUE(run(group.join_all_for(10s)));
}

// The Task shares the core with the group's handle, so it can still wait for the end after the
// group is gone.
TEST_F(RuntimeTest, DestroyingAGroupAbortsItsTasks) {
  CancellationToken never;
  Task<int> task;
  {
    TaskGroup group;
    task = group.spawn(rt_.executor(), blocked(never));
  }
  EXPECT_TRUE(task.wait_blocking().error().is_aborted());
}

}  // namespace
}  // namespace sonvex_core::runtime
