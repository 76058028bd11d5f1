#pragma once
// A private X server for tests of global hotkeys: Xvfb on a display it picks
// itself (so tests that run at once never share one), DISPLAY pointing at it for
// the object's lifetime, and xdotool to press keys on it.
//
//   PrivateDisplay display;
//   if (!display.available()) GTEST_SKIP() << display.why();
//   ASSERT_TRUE(display.start(ready));   // ready: the X server answers
//   display.press("ctrl+shift+k");
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

extern char** environ;

namespace sonvex_core::testing {

class PrivateDisplay {
 public:
  PrivateDisplay()
      : xvfb_(platform::find_program("Xvfb")), xdotool_(platform::find_program("xdotool")) {}
  ~PrivateDisplay() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  [[nodiscard]] bool available() const { return xvfb_ && xdotool_; }
  [[nodiscard]] static const char* why() { return "Xvfb or xdotool not installed"; }

  // Starts the server, sets DISPLAY and waits (10 s at most) until `ready` holds.
  [[nodiscard]] bool start(const std::function<bool()>& ready) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    std::string program = xvfb_->string();
    std::vector<std::string> args = {program,     "-displayfd", std::to_string(pipe_fds[1]),
                                     "-nolisten", "tcp",        "-screen",
                                     "0",         "640x480x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const int rc = posix_spawn(&server_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (rc == 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (rc != 0 || number.empty()) return false;
    display_ = ":" + number;
    env_.emplace("DISPLAY", display_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // xdotool key KEYS; whether it ran and succeeded.
  [[nodiscard]] bool press(const std::string& keys) const {
    auto ran = platform::run_program(*xdotool_, {"key", keys});
    return ran && ran->succeeded();
  }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  std::optional<std::filesystem::path> xvfb_;
  std::optional<std::filesystem::path> xdotool_;
  std::string display_;
  pid_t server_ = 0;
  std::optional<ScopedEnv> env_;
};

}  // namespace sonvex_core::testing
