#include "sonvex-core/terminal/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace sonvex_core::terminal {
namespace {

TEST(InterruptListener, WakesOnEitherSignalAndRestoresTheOldHandling) {
  struct sigaction before {};
  ::signal(SIGINT, SIG_IGN);  // as inherited by a program started in the background
  for (int sig : {SIGINT, SIGTERM}) {
    auto listener = InterruptListener::listen();
    ASSERT_TRUE(listener) << listener.error();
    std::thread sender([sig] { ::kill(::getpid(), sig); });
    EXPECT_EQ((*listener)->wait(), sig);
    sender.join();
  }
  ::sigaction(SIGINT, nullptr, &before);
  EXPECT_EQ(before.sa_handler, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
}

TEST(InterruptListener, SignalBeforeTheWaitIsKept) {
  auto listener = InterruptListener::listen();
  ASSERT_TRUE(listener);
  ::raise(SIGTERM);
  EXPECT_EQ((*listener)->wait(), SIGTERM);
}

}  // namespace
}  // namespace sonvex_core::terminal
