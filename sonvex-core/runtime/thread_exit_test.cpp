/*
 * Checks that a thread's end reaches a waiter as Ok or Panicked, within a deadline or without one,
 * and also after the handle is dropped. A Gate holds the thread's body, so each test decides when
 * it may end.
 */
#include "sonvex-core/runtime/thread_exit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/runtime/timeout.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RuntimeTest;

asio::awaitable<std::expected<ThreadExit, TimedOut>> await_exit(OneshotReceiver<ThreadExit> exit,
                                                                std::chrono::milliseconds limit) {
  auto status = co_await with_timeout(limit, exit.wait());
  if (!status) co_return std::unexpected(TimedOut{});
  co_return status->value_or(ThreadExit::Panicked);
}

TEST_F(RuntimeTest, AThreadsExitCanBeAwaitedWithADeadline) {
  auto gate = std::make_shared<Gate>();
  auto t = NamedThread::start("sonvex-audio", [gate] { gate->wait(); });
  ASSERT_TRUE(t.has_value());
  // The gate is still closed, so the 5 ms must run out. The receiver is used up by this, and the
  // next wait asks for a new signal.
  EXPECT_EQ(run(await_exit(exit_signal(*t), 5ms)), std::unexpected(TimedOut{}));
  gate->open();
  EXPECT_EQ(run(await_exit(exit_signal(*t), testing::kHangLimit)), ThreadExit::Ok);
  // The body has already ended here, so a callback registered late must still get the exit.
  EXPECT_EQ(run(wait_exit(*t)), ThreadExit::Ok);

  auto thrower = NamedThread::start("sonvex-throws", [] { throw std::runtime_error("lost"); });
  ASSERT_TRUE(thrower.has_value());
  EXPECT_EQ(run(wait_exit(*thrower)), ThreadExit::Panicked);
}

TEST(ThreadExit, TheSignalOutlivesAHandleDroppedWhileTheBodyRuns) {
  auto gate = std::make_shared<Gate>();
  // The handle is destroyed when the lambda returns, while the body still waits at the gate.
  auto exited = [&] {
    auto t = NamedThread::start("sonvex-loopback", [gate] { gate->wait(); });
    return exit_signal(t.value());
  }();
  EXPECT_FALSE(exited.is_ready());
  gate->open();
  EXPECT_EQ(exited.wait_for(testing::kHangLimit), ThreadExit::Ok);
}

}  // namespace
}  // namespace sonvex_core::runtime
