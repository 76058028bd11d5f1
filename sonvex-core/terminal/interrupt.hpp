#pragma once
// Waiting for Ctrl+C (SIGINT), SIGTERM or SIGHUP (the terminal closed) while serving. Handlers
// exist only while a listener does, so an interrupt before or after that gets the default handling;
// they replace an inherited "ignore" as well (a program started in the background by a script
// inherits SIGINT ignored).
//
// Thread: one listener at a time, created and waited on by one thread; the
// signal may arrive on any thread.
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>

namespace sonvex_core::terminal {

class InterruptListener {
 public:
  // Installs the handlers for SIGINT, SIGTERM and SIGHUP. Fails with the system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<InterruptListener>, std::string> listen();
  // The same for up to four signals of the caller's choice.
  [[nodiscard]] static std::expected<std::unique_ptr<InterruptListener>, std::string> listen(
      std::initializer_list<int> signals);
  // Restores the handling that was there before.
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  // Blocks until SIGINT, SIGTERM or SIGHUP arrives (at once if one came since listen);
  // returns the signal number.
  int wait();
  // The same, but also returns kReaderGone once nobody can read what is written to
  // watched_fd any more (the reading end of a pipe closed, `serve | head` after head
  // ended): a program whose output nobody sees should not go on holding the device.
  static constexpr int kReaderGone = 0;
  int wait_or_reader_gone(int watched_fd);
  // Readable once a signal has arrived, for a caller that polls other input
  // too; wait() then returns at once.
  [[nodiscard]] int signal_fd() const { return read_fd_; }

 private:
  InterruptListener(int read_fd, int write_fd);
  int read_fd_;
  int write_fd_;
};

}  // namespace sonvex_core::terminal
