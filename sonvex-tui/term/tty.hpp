#pragma once
// The real terminal: raw mode on standard input, the alternate screen, mouse
// reports and the hidden cursor on standard output, each switched with the
// exact bytes, and all of it given back on the way out, also when the process
// dies of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): the handler
// writes the restore bytes, puts the saved modes back and lets the signal take
// its default course.
//
// Thread: the screen loop's thread only.
#include <termios.h>

#include <chrono>
#include <expected>
#include <string>

#include "sonvex-tui/term/terminal.hpp"

namespace sonvex_tui::term {

inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1000l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

// What the screen loop needs of a terminal; the real one is Tty.
class ScreenTerminal : public Backend {
 public:
  // The set-up steps, in this order; each fails with the system's text.
  virtual std::expected<void, std::string> enable_raw_mode() = 0;
  virtual std::expected<void, std::string> enter_alternate_screen() = 0;
  virtual std::expected<void, std::string> enable_mouse() = 0;
  virtual std::expected<void, std::string> hide_cursor() = 0;
  // Undoes the steps taken, in reverse: mouse off, leave the alternate screen,
  // show the cursor, the saved modes back. Every step is attempted; the result
  // is the first failure.
  virtual std::expected<void, std::string> restore() = 0;

  struct Waited {
    std::string bytes;   // what the terminal sent; empty when nothing came
    bool woken = false;  // the other descriptor became readable
  };
  // Waits at most `limit` for input or for `wake_fd` (-1: none) to be readable,
  // then reads what is there. End of input is an error.
  virtual std::expected<Waited, std::string> wait_input(std::chrono::milliseconds limit,
                                                        int wake_fd) = 0;
};

class Tty final : public ScreenTerminal {
 public:
  Tty(int input_fd, int output_fd) : in_(input_fd), out_(output_fd) {}
  ~Tty() override;
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  std::expected<void, std::string> enable_raw_mode() override;
  std::expected<void, std::string> enter_alternate_screen() override;
  std::expected<void, std::string> enable_mouse() override;
  std::expected<void, std::string> hide_cursor() override;
  std::expected<void, std::string> restore() override;
  std::expected<Size, std::string> size() override;
  std::expected<void, std::string> write(std::string_view bytes) override;
  std::expected<Waited, std::string> wait_input(std::chrono::milliseconds limit,
                                                int wake_fd) override;

 private:
  int in_;
  int out_;
  termios saved_{};
  bool raw_ = false;
  bool alternate_ = false;
  bool mouse_ = false;
  bool cursor_hidden_ = false;
};

}  // namespace sonvex_tui::term
