/*
 * Switches a terminal into raw, alternate-screen mode, moves bytes in and out of it, and undoes
 * the switches. Tty records the steps taken in flags that restore() consumes, while a process-wide
 * copy of the descriptors and saved modes serves the signal handler, which has no access to the
 * object. That copy has to be filled before the mode it undoes is switched on, and being single it
 * fits one active Tty at a time.
 */
#include "sonvex-tui/term/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sonvex_tui::term {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// What the fault handler needs, set before each mode is switched on. Plain
// data: the handler may only read it and call async-signal-safe functions.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct FaultRestore {
  std::atomic<bool> armed{false};
  std::atomic<bool> raw{false};
  int in = 0;
  int out = 1;
  termios saved{};
};
FaultRestore fault;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Works from the global state alone, since a fault can strike anywhere. Raising the signal again
// under its default action lets the process end with the original signal as its cause.
void on_fault(int sig) {
  if (fault.armed.load()) {
    static constexpr char kRestore[] = "\x1b[0m\x1b[?1006l\x1b[?1000l\x1b[?1049l\x1b[?25h";
    write_all(fault.out, std::string_view(kRestore, sizeof kRestore - 1));
    if (fault.raw.load()) ::tcsetattr(fault.in, TCSANOW, &fault.saved);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A null saved leaves the raw flag and modes of an earlier call as they are. The handlers are
// installed only if not yet armed, which exchange() tells.
void arm_fault_restore(int in, int out, const termios* saved) {
  fault.in = in;
  fault.out = out;
  if (saved) {
    fault.saved = *saved;
    fault.raw.store(true);
  }
  if (fault.armed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = on_fault;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND sends a repeat of the same signal to the default action instead of looping;
  // SA_NODEFER keeps the signal unblocked, so that raise() acts at once.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : kFaultSignals) ::sigaction(sig, &action, nullptr);
}

void disarm_fault_restore() {
  if (!fault.armed.exchange(false)) return;
  fault.raw.store(false);
  for (int sig : kFaultSignals) ::signal(sig, SIG_DFL);
}

}  // namespace

Tty::~Tty() { (void)restore(); }

std::expected<void, std::string> Tty::enable_raw_mode() {
  termios mode{};
  if (::tcgetattr(in_, &mode) != 0) return std::unexpected(errno_text(errno));
  saved_ = mode;
  ::cfmakeraw(&mode);
  // Armed before the switch, so a fault right after tcsetattr() still finds the old modes.
  arm_fault_restore(in_, out_, &saved_);
  if (::tcsetattr(in_, TCSANOW, &mode) != 0) {
    int err = errno;
    disarm_fault_restore();
    return std::unexpected(errno_text(err));
  }
  raw_ = true;
  return {};
}

std::expected<void, std::string> Tty::enter_alternate_screen() {
  arm_fault_restore(in_, out_, raw_ ? &saved_ : nullptr);
  // Set before the write, so that restore() also undoes a step whose bytes went out only in part.
  alternate_ = true;
  return write(kEnterAlternateScreen);
}

std::expected<void, std::string> Tty::enable_mouse() {
  mouse_ = true;
  return write(kMouseOn);
}

std::expected<void, std::string> Tty::hide_cursor() {
  cursor_hidden_ = true;
  return write(kHideCursor);
}

std::expected<void, std::string> Tty::restore() {
  std::expected<void, std::string> result;
  auto step = [&](bool& on, auto&& undo) {
    if (!on) return;
    // Cleared before the undo, so the destructor does not repeat steps after an explicit
    // restore(), even failed ones.
    on = false;
    auto done = undo();
    if (!done && result) result = std::move(done);
  };
  if (mouse_ || alternate_ || cursor_hidden_) (void)write("\x1b[0m");
  step(mouse_, [&] { return write(kMouseOff); });
  step(alternate_, [&] { return write(kLeaveAlternateScreen); });
  step(cursor_hidden_, [&] { return write(kShowCursor); });
  step(raw_, [&]() -> std::expected<void, std::string> {
    if (::tcsetattr(in_, TCSANOW, &saved_) != 0) return std::unexpected(errno_text(errno));
    return {};
  });
  disarm_fault_restore();
  return result;
}

std::expected<Size, std::string> Tty::size() {
  winsize ws{};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0) return std::unexpected(errno_text(errno));
  return Size{ws.ws_col, ws.ws_row};
}

std::expected<void, std::string> Tty::write(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(out_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor is full: wait up to 100 ms for room, then try the rest again.
      pollfd fd{out_, POLLOUT, 0};
      ::poll(&fd, 1, 100);
      continue;
    }
    if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<ScreenTerminal::Waited, std::string> Tty::wait_input(std::chrono::milliseconds limit,
                                                                   int wake_fd) {
  pollfd fds[2] = {{in_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(limit.count()));
  if (n < 0) {
    // A signal cut the wait short; an empty result hands control back to the caller early.
    if (errno == EINTR) return Waited{};
    return std::unexpected(errno_text(errno));
  }
  Waited waited;
  // The wake descriptor is not read here, so draining it is left to the caller.
  waited.woken = wake_fd >= 0 && (fds[1].revents & POLLIN);
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char chunk[512];
    auto got = ::read(in_, chunk, sizeof chunk);
    if (got < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(errno_text(errno));
    if (got == 0) return std::unexpected(std::string("terminal input closed"));
    if (got > 0) waited.bytes.assign(chunk, static_cast<std::size_t>(got));
  }
  return waited;
}

}  // namespace sonvex_tui::term
