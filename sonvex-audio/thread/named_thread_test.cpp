#include "sonvex-audio/thread/named_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace sonvex_audio::thread {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangLimit = 20s;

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
  auto t = NamedThread::start("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->join_for(kHangLimit));
  EXPECT_TRUE(t->panicked());
}

TEST(NamedThread, AMissedDeadlineLeavesTheThreadJoinableAndRunning) {
  std::atomic<bool> release{false};
  auto t = NamedThread::start("stubborn", [&] {
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->join_for(10ms));
  EXPECT_TRUE(t->joinable());
  EXPECT_FALSE(t->has_exited());
  release.store(true);
  EXPECT_TRUE(t->join_for(kHangLimit));
  EXPECT_FALSE(t->joinable());
}

}  // namespace
}  // namespace sonvex_audio::thread
