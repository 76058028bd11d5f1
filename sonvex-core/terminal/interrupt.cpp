/*
 * Turns signals into bytes on a pipe, so that ordinary code can wait for them. The handler writes
 * the signal number to the pipe and the wait methods read it back. A handler gets no context
 * pointer, so its state is global and only one listener can exist at a time.
 */
#include "sonvex-core/terminal/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <system_error>

namespace sonvex_core::terminal {
namespace {

constexpr std::size_t kMaxSignals = 4;

// The handler's only state: where to write the signal number.
std::atomic<int> wake_fd{-1};
int signals[kMaxSignals];
std::size_t signal_count = 0;
// previous[i] is the old handling of signals[i]; the destructor relies on the matching indexes.
struct sigaction previous[kMaxSignals];

void on_signal(int sig) {
  // The handler may interrupt code that is about to read errno, and write can change it.
  int saved = errno;
  int fd = wake_fd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

InterruptListener::InterruptListener(int read_fd, int write_fd)
    : read_fd_(read_fd), write_fd_(write_fd) {}

std::expected<std::unique_ptr<InterruptListener>, std::string> InterruptListener::listen() {
  return listen({SIGINT, SIGTERM, SIGHUP});
}

std::expected<std::unique_ptr<InterruptListener>, std::string> InterruptListener::listen(
    std::initializer_list<int> wanted) {
  if (wanted.size() > kMaxSignals) return std::unexpected(errno_text(EINVAL));
  signal_count = 0;
  for (int sig : wanted) signals[signal_count++] = sig;
  int fds[2];
  // Non-blocking, so a full pipe cannot hang the handler and the waits can try a read before they
  // poll.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  std::unique_ptr<InterruptListener> listener(new InterruptListener(fds[0], fds[1]));
  // Set before the handlers go in; a signal caught earlier would find -1 and be lost.
  wake_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < signal_count; ++i) {
    if (::sigaction(signals[i], &action, &previous[i]) != 0) {
      int err = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(signals[j], &previous[j], nullptr);
      wake_fd.store(-1);
      return std::unexpected(errno_text(err));
    }
  }
  return listener;
}

InterruptListener::~InterruptListener() {
  for (std::size_t i = 0; i < signal_count; ++i) ::sigaction(signals[i], &previous[i], nullptr);
  wake_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

int InterruptListener::wait() {
  while (true) {
    unsigned char byte = 0;
    // Reading first returns a signal that came before the call. Each call takes one byte, so two
    // signals satisfy two waits.
    if (::read(read_fd_, &byte, 1) == 1) return byte;
    pollfd fd{read_fd_, POLLIN, 0};
    ::poll(&fd, 1, -1);
  }
}

int InterruptListener::wait_or_reader_gone(int watched_fd) {
  while (true) {
    unsigned char byte = 0;
    if (::read(read_fd_, &byte, 1) == 1) return byte;
    // No events asked for on the watched descriptor: poll still reports POLLERR for
    // a pipe whose readers are gone and POLLHUP for a hung-up terminal, and never
    // anything for a file or /dev/null.
    std::array<pollfd, 2> fds{{{read_fd_, POLLIN, 0}, {watched_fd, 0, 0}}};
    // A negative watched_fd leaves the second entry out, and its revents stays 0. After a failed
    // poll, such as one a signal interrupted, the loop reads again.
    if (::poll(fds.data(), watched_fd >= 0 ? 2 : 1, -1) < 0) continue;
    if (fds[1].revents & (POLLERR | POLLHUP)) return kReaderGone;
  }
}

}  // namespace sonvex_core::terminal
