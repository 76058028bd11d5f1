/*
 * Checks the thread wrapper from outside: a throwing body, the shortened name, timed joins,
 * awaited exits and a handle destroyed early. A gate holds the body back wherever a test needs the
 * thread to be still running, so the short limits run out by design and not by chance.
 */
#include "sonvex-core/runtime/managed_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/runtime/timeout.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RuntimeTest;

TEST(ManagedThread, ABodyThatThrowsEndsAsPanickedAndIsLogged) {
  sonvex_log::ScopedCapture capture;
  auto t = ManagedThread::start("sonvex-throws", [] { throw std::runtime_error("device lost"); });
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->join_for(testing::kHangLimit), ThreadExit::Panicked);
  EXPECT_FALSE(t->joinable());
  // The status can be read again after join_for has already returned it.
  EXPECT_EQ(t->exit_status(), ThreadExit::Panicked);
  auto lines = capture.matching("sonvex-throws panicked: device lost");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Error);
}

TEST(ManagedThread, IsNamedAndJoinForTimesOutWhileTheBodyRuns) {
  // The body holds its own share of both, so they live as long as it needs them, even if it
  // outlasts this function.
  auto gate = std::make_shared<Gate>();
  auto name = std::make_shared<std::string>();
  auto t = ManagedThread::start("sonvex-output-thread-long-name", [gate, name] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    *name = buf;
    gate->wait();
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->join_for(1ms), std::unexpected(TimedOut{}));
  EXPECT_TRUE(t->joinable());
  EXPECT_FALSE(t->has_exited());
  gate->open();
  EXPECT_EQ(t->join_for(testing::kHangLimit), ThreadExit::Ok);
  // Read after the join, which orders the body's write before this read.
  EXPECT_EQ(*name, "sonvex-output-t") << "cut to 15 characters";
}

asio::awaitable<std::expected<ThreadExit, TimedOut>> await_exit(OneshotReceiver<ThreadExit> exit,
                                                                std::chrono::milliseconds limit) {
  // The result has two layers: the outer one is empty when the deadline passed, the inner one when
  // the exit signal ended without a status.
  auto status = co_await with_timeout(limit, exit.wait());
  if (!status) co_return std::unexpected(TimedOut{});
  co_return status->value_or(ThreadExit::Panicked);
}

TEST_F(RuntimeTest, ManagedThreadExitCanBeAwaitedWithADeadline) {
  auto gate = std::make_shared<Gate>();
  auto t = ManagedThread::start("sonvex-audio", [gate] { gate->wait(); });
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(run(await_exit(t->exit_signal(), 5ms)), std::unexpected(TimedOut{}));
  gate->open();
  EXPECT_EQ(run(await_exit(t->exit_signal(), testing::kHangLimit)), ThreadExit::Ok);
  EXPECT_EQ(run(t->wait_exit()), ThreadExit::Ok);
}

TEST(ManagedThread, DestroyingTheHandleDetachesARunningThread) {
  auto gate = std::make_shared<Gate>();
  // The handle dies as the lambda returns, with the gate still shut; a destructor that joined
  // would hang here, since the gate opens only later.
  auto exited = [&] {
    auto t = ManagedThread::start("sonvex-loopback", [gate] { gate->wait(); });
    return t.value().exit_signal();
  }();
  EXPECT_FALSE(exited.is_ready());
  gate->open();
  EXPECT_EQ(exited.wait_for(testing::kHangLimit), ThreadExit::Ok);
}

}  // namespace
}  // namespace sonvex_core::runtime
