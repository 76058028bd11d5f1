/*
 * Runs the path commands against a temporary configuration directory, where each test writes the
 * lock file it needs. Lock contents come from the program's own lock_text, except for the
 * deliberately broken ones. Output is compared with paths built from the same directory, so the
 * expectations hold wherever it is created.
 */
#include "sonvex-cli/commands/paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_cli::commands {
namespace {

namespace mode_lock = sonvex_core::mode_lock;

// GoogleTest makes a new fixture for each test, so no lock file is carried from one test to the
// next.
class PathCommands : public ::testing::Test {
 protected:
  // The directory is created first because an ofstream does not create missing folders and would
  // fail silently. The stream is a temporary, so the file is closed, and its text written out,
  // before a command reads it.
  void write_lock(const std::string& text) {
    std::filesystem::create_directories(dir_.dir());
    std::ofstream(dir_.dir() / "mode.lock") << text;
  }
  // The two lines that status adds after its report, with or without a lock.
  std::string tail() const {
    return "settings file: " + (dir_.dir() / "settings.json").string() +
           "\ndata dir: " + dir_.dir().string() + "\n";
  }
  sonvex_core::testing::ScopedConfigDir dir_;
  testing::CapturedConsole io_;
};

std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST_F(PathCommands, NoLockOrAnUnreadableOne) {
  // The case without a file has to come first, since the later rounds leave a lock file behind.
  // The second text is valid JSON but lacks the other fields, and the third is not JSON at all.
  for (auto text : {std::optional<std::string>(), std::optional<std::string>("{\"mode\":\"cli\"}"),
                    std::optional<std::string>("garbage")}) {
    if (text) write_lock(*text);
    testing::CapturedConsole io;
    status(io.console());
    EXPECT_EQ(io.out.text(), "no server running\n" + tail());
    stop(io.console());
    // The console keeps what status printed, so the output of stop is expected after it.
    EXPECT_EQ(io.out.text(), "no server running\n" + tail() + "no server running\n");
  }
}

TEST_F(PathCommands, StatusReportsTheHolderEvenWhenItHasEnded) {
  // A pid beyond the system's range never belongs to a live process.
  write_lock(mode_lock::lock_text({mode_lock::FrontendMode::Tui, 4000000000u, now() - 90}));
  status(io_.console());
  auto text = io_.out.text();
  // Only the first digit of the age is fixed. The lock is 90 seconds old when written, so the test
  // still passes if up to nine more seconds go by before status reads the clock.
  EXPECT_TRUE(text.starts_with("mode: TUI\npid: 4000000000\nstarted 9")) << text;
  EXPECT_TRUE(
      text.ends_with("s ago\nlock file: " + (dir_.dir() / "mode.lock").string() + "\n" + tail()))
      << text;
}

// A start one hour ahead, as after the clock was set back, must give 0 and not a wrapped unsigned
// difference.
TEST_F(PathCommands, FutureStartShowsZeroSeconds) {
  write_lock(mode_lock::lock_text({mode_lock::FrontendMode::Gui, 42, now() + 3600}));
  status(io_.console());
  EXPECT_NE(io_.out.text().find("mode: GUI\npid: 42\nstarted 0s ago\n"), std::string::npos);
}

TEST_F(PathCommands, StopExplainsHowEachHolderIsStopped) {
  struct Case {
    mode_lock::FrontendMode mode;
    const char* line;
  };
  const Case cases[] = {
      {mode_lock::FrontendMode::Gui,
       "the GUI (pid 77) is running - stop the server from the app window or tray\n"},
      {mode_lock::FrontendMode::Cli,
       "the CLI server (pid 77) manages its own lifetime - stop it by pressing Ctrl+C in its "
       "terminal\n"},
      {mode_lock::FrontendMode::Tui,
       "the TUI server (pid 77) manages its own lifetime - stop it by pressing q or Ctrl+C in "
       "its terminal\n"},
  };
  for (const auto& c : cases) {
    // Opening the file again truncates it, so each round replaces the previous holder.
    write_lock(mode_lock::lock_text({c.mode, 77, now()}));
    testing::CapturedConsole io;
    stop(io.console());
    EXPECT_EQ(io.out.text(), c.line);
    // Describing how to stop a server must leave its lock in place.
    EXPECT_TRUE(std::filesystem::exists(dir_.dir() / "mode.lock")) << "stop removes nothing";
  }
}

// No lock or settings file is written first, so the paths have to be printed without those files
// existing.
TEST_F(PathCommands, ConfigShowsTheThreePaths) {
  config_paths(io_.console());
  EXPECT_EQ(io_.out.text(), "config dir: " + dir_.dir().string() +
                                "\nsettings: " + (dir_.dir() / "settings.json").string() +
                                "\nlock: " + (dir_.dir() / "mode.lock").string() + "\n");
}

}  // namespace
}  // namespace sonvex_cli::commands
