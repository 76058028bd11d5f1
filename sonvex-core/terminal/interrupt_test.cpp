/*
 * Sends real signals to the test process and checks that a listener reports them, keeps early ones
 * and puts the old handling back.
 */
#include "sonvex-core/terminal/interrupt.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <thread>

namespace sonvex_core::terminal {
namespace {

TEST(InterruptListener, WakesOnEitherSignalAndRestoresTheOldHandling) {
  struct sigaction before {};
  ::signal(SIGINT, SIG_IGN);  // as inherited by a program started in the background
  // The second round also shows that a new listener works after the first is destroyed.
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

TEST(InterruptListener, ChosenSignalsWakeItsDescriptor) {
  auto listener = InterruptListener::listen({SIGINT, SIGTERM, SIGHUP});
  ASSERT_TRUE(listener) << listener.error();
  ::raise(SIGHUP);
  pollfd fd{(*listener)->signal_fd(), POLLIN, 0};
  // Poll takes nothing from the pipe, so the wait below still gets the number. The limit turns a
  // lost signal into a failure, not a hang.
  ASSERT_EQ(::poll(&fd, 1, 60000), 1);
  EXPECT_EQ((*listener)->wait(), SIGHUP);
}

TEST(InterruptListener, SignalBeforeTheWaitIsKept) {
  auto listener = InterruptListener::listen();
  ASSERT_TRUE(listener);
  ::raise(SIGTERM);
  EXPECT_EQ((*listener)->wait(), SIGTERM);
}

}  // namespace
}  // namespace sonvex_core::terminal
