#pragma once
// Waiting for Ctrl+C (SIGINT) or SIGTERM while serving. Handlers exist only
// while a listener does, so an interrupt before or after that gets the
// default handling; they replace an inherited "ignore" as well (a program
// started in the background by a script inherits SIGINT ignored).
//
// Thread: one listener at a time, created and waited on by one thread; the
// signal may arrive on any thread.
#include <expected>
#include <memory>
#include <string>

namespace sonvex_core::terminal {

class InterruptListener {
 public:
  // Installs the handlers. Fails with the system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<InterruptListener>, std::string> listen();
  // Restores the handling that was there before.
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  // Blocks until SIGINT or SIGTERM arrives (at once if one came since listen);
  // returns the signal number.
  int wait();

 private:
  InterruptListener(int read_fd, int write_fd);
  int read_fd_;
  int write_fd_;
};

}  // namespace sonvex_core::terminal
