/*
 * Runs the serve flow against a recording driver and in-memory console streams, with a scripted
 * stop in place of a real Ctrl+C. The fixture passes these to run(), and the scripted wait plays
 * the server's part by sending events through the sink that run() gave to the driver. Tests then
 * compare the driver's calls, the returned error and the console text. Reading the text after
 * run() works because run() flushes its queued writers before it returns.
 */
#include "sonvex-cli/serve.hpp"

#include <gtest/gtest.h>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-cli/testing/fake_server_driver.hpp"

namespace sonvex_cli::serve {
namespace {

using sonvex_core::config::ConnectionMode;
using sonvex_core::terminal::ServeOptions;

class ServeRun : public ::testing::Test {
 protected:
  // Set the driver's answers and listen_answer_ before calling this: the lambdas read them during
  // run(). They capture this, which is fine because run() finishes within the call.
  std::expected<void, std::string> run_with(ServeOptions options, bool quiet = false) {
    return run(options, quiet,
               {&driver_,
                [this]() -> std::expected<WaitForStop, std::string> {
                  // Taken before run() queues the "Press Ctrl+C" line, so a test can prove that
                  // listening came first.
                  printed_when_listening_ = io_.out.text();
                  if (!listen_answer_) return std::unexpected(listen_answer_.error());
                  return [this] {
                    // Stays false when the start fails or listening is refused, since run() then
                    // never calls the wait.
                    waited_ = true;
                    // What the server reports while it runs.
                    driver_.events->audio_level(40);
                    driver_.events->device_connected({"Pixel", "10.0.0.7", 0, {}});
                  };
                },
                std::make_shared<sonvex_core::plugins::NullFrontendServices>()},
               io_.console());
  }
  testing::FakeServerDriver driver_;
  testing::CapturedConsole io_;
  bool waited_ = false;
  // A default-constructed expected<void> holds success, so listening works unless a test assigns
  // an error.
  std::expected<void, std::string> listen_answer_;
  std::string printed_when_listening_;
};

TEST_F(ServeRun, StartsWaitsStopsAndShutsTheOutputDown) {
  // Port 9000 shows up only in the reach line, with 9001 for udp; the 8554 in the expected text is
  // the fake's fixed start answer.
  ServeOptions options{"10.0.0.1", "Speakers", 9000, ConnectionMode::Wifi};
  ASSERT_TRUE(run_with(options));
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"start", "stop", "shutdown"}));
  EXPECT_EQ(driver_.options, options);
  EXPECT_TRUE(waited_);
  EXPECT_EQ(io_.out.text(),
            "Server started on port 8554\n"
            "Phones reach this PC at: 10.0.0.1 (port 9000/tcp, 9001/udp)\n"
            "Press Ctrl+C to stop\n[level] 40\n"
            "[mic] connected: Pixel (10.0.0.7)\nStopping server...\n[server] stopped\n");
  EXPECT_EQ(io_.err.text(), "");
  // A Ctrl+C that answers the line at once must find the listener there.
  EXPECT_EQ(printed_when_listening_.find("Press Ctrl+C"), std::string::npos);
}

TEST_F(ServeRun, QuietDropsTheLevelLines) {
  ASSERT_TRUE(run_with({}, true));
  EXPECT_EQ(io_.out.text().find("[level]"), std::string::npos);
  EXPECT_NE(io_.out.text().find("[mic] connected: Pixel (10.0.0.7)\n"), std::string::npos);
}

TEST_F(ServeRun, UsbModeSetsUpPortReversalFirst) {
  ASSERT_TRUE(run_with({std::nullopt, std::nullopt, 8600, ConnectionMode::Usb}));
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"usb 8600", "start", "stop", "shutdown"}));
  EXPECT_TRUE(io_.out.text().starts_with(
      "Setting up USB mode (adb for Android, usbmuxd for iOS) on port 8600\n"));

  // A second driver and console keep this failure apart from the calls and text already recorded
  // by the fixture.
  testing::FakeServerDriver failing;
  failing.usb_answer = std::unexpected(std::string("ADB not found in PATH or common locations"));
  testing::CapturedConsole io;
  auto got =
      run({std::nullopt, std::nullopt, 8554, ConnectionMode::Usb}, false,
          {&failing, []() -> std::expected<WaitForStop, std::string> { return [] {}; }, nullptr},
          io.console());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "enable_usb_mode failed: ADB not found in PATH or common locations");
  // No "start" and no "stop": the run returns on the USB error before anything was started that
  // would need stopping.
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"usb 8554"}));
  EXPECT_EQ(io.out.text(), "Setting up USB mode (adb for Android, usbmuxd for iOS) on port 8554\n");
}

// A failed start returns before the stop steps, so "stop" and "shutdown" must be missing from the
// calls and nothing is printed.
TEST_F(ServeRun, FailedStartEndsTheRunWithItsText) {
  driver_.start_answer =
      std::unexpected(std::string("Audio server port must be between 1 and 65534"));
  auto got = run_with({std::nullopt, std::nullopt, 0, ConnectionMode::Wifi});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Audio server port must be between 1 and 65534");
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"start"}));
  EXPECT_FALSE(waited_);
  EXPECT_EQ(io_.out.text(), "");
}

// Both failures happen after a successful start, so the server must still be stopped and its
// output shut down. The refused listen skips the wait and goes straight to the stop.
TEST_F(ServeRun, StopAndListenFailuresArePrintedAndTheRunSucceeds) {
  driver_.stop_answer = std::unexpected(std::string(
      "Server stopped with residual audio cleanup: audio thread did not exit within 3 seconds"));
  listen_answer_ = std::unexpected(std::string("Operation not permitted"));
  ASSERT_TRUE(run_with({}));
  EXPECT_FALSE(waited_);
  EXPECT_EQ(io_.err.text(),
            "cannot listen for Ctrl+C (Operation not permitted), stopping\n"
            "error while stopping: Server stopped with residual audio cleanup: audio thread did "
            "not exit within 3 seconds\n");
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"start", "stop", "shutdown"}));
}

}  // namespace
}  // namespace sonvex_cli::serve
