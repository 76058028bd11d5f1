/*
 * Runs real threads through the wrapper's life: start, a normal or throwing end, a missed
 * deadline, and exit callbacks. The bodies are lambdas that hand results back through captured
 * locals or a shared struct, so the tests read them after a join or after an atomic count says the
 * callback ran. Waits that should succeed get the long kHangLimit, which turns a hang into a
 * failed check.
 */
#include "sonvex-audio/thread/named_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "sonvex-log/sink.hpp"

namespace sonvex_audio::thread {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangLimit = 20s;

// The given name has 23 characters and the system keeps 15, hence "sonvex-a-very-l"; the body asks
// the system for it, so the check covers what was really set.
TEST(NamedThread, RunsTheBodyUnderItsNameCutToTheSystemLimit) {
  std::string seen;
  auto t = NamedThread::start("sonvex-a-very-long-name", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->join_for(kHangLimit));
  EXPECT_EQ(seen, "sonvex-a-very-l");
  EXPECT_FALSE(t->panicked());
}

TEST(NamedThread, AThrowingBodyEndsAsPanickedInsteadOfEndingTheProcess) {
  sonvex_log::ScopedCapture capture;
  auto t = NamedThread::start("sonvex-throws", [] { throw std::runtime_error("device lost"); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->join_for(kHangLimit), ThreadExit::Panicked);
  EXPECT_FALSE(t->joinable());
  EXPECT_TRUE(t->panicked());
  EXPECT_EQ(t->exit_status(), ThreadExit::Panicked);
  // This name has 13 characters, so it reaches the log uncut.
  auto lines = capture.matching("sonvex-throws panicked: device lost");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Error);
}

TEST(NamedThread, AMissedDeadlineLeavesTheThreadJoinableAndRunning) {
  std::atomic<bool> release{false};
  auto t = NamedThread::start("stubborn", [&] {
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(t);
  // The body spins until release is set, so this time-out is certain and not a race.
  EXPECT_FALSE(t->join_for(10ms));
  EXPECT_TRUE(t->joinable());
  EXPECT_FALSE(t->has_exited());
  release.store(true);
  EXPECT_EQ(t->join_for(kHangLimit), ThreadExit::Ok);
  EXPECT_FALSE(t->joinable());
}

// The exit is told to every watcher once what the body owned is gone, also to one
// that comes after the end, and also when the handle was dropped while it ran.
TEST(NamedThread, OnExitTellsEveryWatcherAfterTheBodysBelongingsAreGone) {
  std::atomic<bool> release{false};
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> owned_gone{false};
  };
  auto seen = std::make_shared<Seen>();
  {
    // The closure takes the only strong reference, so watch expires exactly when the body's
    // closure is destroyed.
    auto t = NamedThread::start("sonvex-watched", [&release, owned = std::move(owned)] {
      while (!release.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(t);
    t->on_exit([seen, watch](ThreadExit exit) {
      // Stored before calls is raised, so a test thread that sees the count also sees this value.
      seen->owned_gone = watch.expired();
      if (exit == ThreadExit::Ok) ++seen->calls;
    });
    EXPECT_EQ(seen->calls.load(), 0);
  }  // the handle is dropped while the body runs: the thread is detached
  release.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  // With the handle gone there is nothing to join, so the count is polled up to the deadline.
  while (seen->calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(seen->calls.load(), 1);
  EXPECT_TRUE(seen->owned_gone.load());

  auto ended = NamedThread::start("sonvex-ended", [] {});
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->join_for(kHangLimit));
  std::optional<ThreadExit> late;
  // Capturing a local by reference works here because the callback runs inside this call.
  ended->on_exit([&](ThreadExit exit) { late = exit; });
  EXPECT_EQ(late, ThreadExit::Ok) << "a watcher after the end is told at once";
}

}  // namespace
}  // namespace sonvex_audio::thread
