/*
 * Runs commands through dispatch() and checks exit code, printed text and the files left in a
 * scoped configuration directory. The fixture swaps in a fake server driver, a fixed device list
 * and a stop listener that ends serving at once, so no real server is started through it. The
 * serve tests follow the mode lock through a normal run, a failed start, a refusal and a bad
 * configuration.
 */
#include "sonvex-cli/dispatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-cli/testing/fake_server_driver.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_cli {
namespace {

namespace mode_lock = sonvex_core::mode_lock;
using sonvex_log::Level;

TEST(DefaultLogLevel, InfoOnlyForServeWithoutQuiet) {
  EXPECT_EQ(default_log_level(ServeCommand{}), sonvex_core::terminal::LevelFilter(Level::Info));
  ServeCommand quiet;
  quiet.quiet = true;
  EXPECT_EQ(default_log_level(quiet), sonvex_core::terminal::LevelFilter(Level::Warn));
  EXPECT_EQ(default_log_level(StatusCommand{}), sonvex_core::terminal::LevelFilter(Level::Warn));
  EXPECT_EQ(default_log_level(PluginCommand{}), sonvex_core::terminal::LevelFilter(Level::Warn));
}

class Dispatch : public ::testing::Test {
 protected:
  int run(const Commands& command) {
    // The runtime may be null because a driver is given. The wait function returns immediately, so
    // a started server is stopped again without a signal.
    return dispatch(command, io_.console(),
                    {nullptr, &driver_,
                     []() -> std::expected<serve::WaitForStop, std::string> { return [] {}; },
                     [] { return std::vector<std::string>{"Speakers"}; }});
  }
  sonvex_core::testing::ScopedConfigDir dir_;
  testing::CapturedConsole io_;
  testing::FakeServerDriver driver_;
};

TEST_F(Dispatch, CommandErrorsPrintErrorAndGiveOne) {
  // The operand holds only separators and blanks, so the chain is empty; the missing settings file
  // shows that nothing was saved.
  EXPECT_EQ(run(ChainCommand{ChainSet{" , ,"}}), 1);
  EXPECT_EQ(io_.err.text(), "error: empty chain\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.dir() / "settings.json"));

  testing::CapturedConsole io;
  // Default parts are enough, as this command uses none of them. The first line comes from the
  // command itself and the second from dispatch().
  EXPECT_EQ(dispatch(SettingsCommand{SettingsGet{"foo"}}, io.console()), 1);
  EXPECT_EQ(io.err.text(), "unknown setting: foo\nerror: unknown setting: foo\n");
}

TEST_F(Dispatch, ChainSetSplitsTheOperand) {
  // The blank entry between the commas is skipped and takes no number in the list.
  EXPECT_EQ(run(ChainCommand{ChainSet{"AEC, ,NoiseReduction"}}), 0);
  EXPECT_EQ(io_.out.text(), "processing chain:\n  1. AEC\n  2. NoiseReduction\n");
}

TEST_F(Dispatch, CommandsWithoutOutcomeGiveZero) {
  const Commands commands[] = {
      StatusCommand{},
      StopCommand{},
      DevicesCommand{},
      ConfigCommand{},
      Commands(std::in_place_type<ServerCommand>, ServerGet{}),
      MicsCommand{false},
      Commands(std::in_place_type<SettingsCommand>, std::in_place_type<SettingsPath>),
  };
  for (const auto& command : commands) EXPECT_EQ(run(command), 0) << command.index();
  // The console is shared by all the runs, so this one check covers the error output of every
  // command in the list.
  EXPECT_EQ(io_.err.text(), "");
}

TEST_F(Dispatch, FailedInstallGivesOneWithoutAnErrorLine) {
  // No sound server to create the virtual microphone in.
  sonvex_core::testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/sonvex-test/native");
  // The failure is reported as a result on standard output; the error stream has to stay empty
  // while the exit code is still 1.
  EXPECT_EQ(run(MicsCommand{true}), 1);
  EXPECT_EQ(io_.err.text(), "");
  EXPECT_NE(io_.out.text().find("\"success\": false"), std::string::npos);
}

TEST_F(Dispatch, ServeHoldsTheLockForTheRunOnly) {
  std::optional<mode_lock::ModeLock> during;
  // Reads the lock from inside the driver's start, the moment at which it must be held. The
  // optional stays empty if the start is never reached.
  driver_.on_start = [&] { during = mode_lock::read_lock(); };
  EXPECT_EQ(run(ServeCommand{}), 0);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->mode, mode_lock::FrontendMode::Cli);
  EXPECT_EQ(during->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(mode_lock::lock_path()));
  // No port was given and the configuration directory is fresh, so this is the default.
  EXPECT_EQ(driver_.options.port, 8554);
}

TEST_F(Dispatch, FailedStartReleasesTheLockAndPrintsTheText) {
  // The fake refuses the start with this text, which must reach the user unchanged behind "error:
  // ".
  driver_.start_answer =
      std::unexpected(std::string("Audio server port must be between 1 and 65534"));
  ServeCommand serve;
  serve.port = 0;
  EXPECT_EQ(run(serve), 1);
  EXPECT_EQ(io_.err.text(), "error: Audio server port must be between 1 and 65534\n");
  EXPECT_FALSE(std::filesystem::exists(mode_lock::lock_path()));
}

TEST_F(Dispatch, ServeRefusedByALiveHolderLeavesItsLock) {
  std::filesystem::create_directories(dir_.dir());
  // Process 1 exists on a running Unix system, so the planted lock counts as held by a live
  // process.
  const auto held = mode_lock::lock_text({mode_lock::FrontendMode::Gui, 1, 1700000000});
  std::ofstream(mode_lock::lock_path()) << held;
  EXPECT_EQ(run(ServeCommand{}), 1);
  EXPECT_EQ(io_.err.text(),
            "error: Sonvex GUI is already running (pid 1)\n"
            "Use the GUI or tray to switch modes, or stop the other process first\n");
  // No driver call means that the refusal came before any attempt to start.
  EXPECT_TRUE(driver_.calls.empty());
  std::ostringstream after;
  after << std::ifstream(mode_lock::lock_path()).rdbuf();
  // The text must match exactly: a refused serve may neither remove nor rewrite the holder's lock.
  EXPECT_EQ(after.str(), held);
}

TEST_F(Dispatch, BadSavedModeFailsBeforeTheLock) {
  std::filesystem::create_directories(dir_.dir());
  // Mode names are case-sensitive, so "WiFi" is rejected although "wifi" is valid. The command
  // names no mode, so the saved one is used.
  std::ofstream(dir_.dir() / "server.json") << R"({"port": 8554, "mode": "WiFi"})";
  EXPECT_EQ(run(ServeCommand{}), 1);
  EXPECT_EQ(io_.err.text(), "error: invalid mode 'WiFi' (expected wifi, usb or web)\n");
  EXPECT_FALSE(std::filesystem::exists(mode_lock::lock_path()));
}

}  // namespace
}  // namespace sonvex_cli
