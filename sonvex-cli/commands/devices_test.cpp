/*
 * Captures what the device commands print and compares it in full, so the wording, the indentation
 * and the choice of stream are all fixed. The environment is changed for the length of a test to
 * make tools and sound servers unreachable, which gives the same failure on every machine. The
 * expected microphone texts are those of the non-Windows build.
 */
#include "sonvex-cli/commands/devices.hpp"

#include <gtest/gtest.h>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_cli::commands {
namespace {

// The names are given in the order they must appear; the command numbers them and does no sorting
// of its own.
TEST(DevicesCommand, NumbersTheNamesOrSaysThereAreNone) {
  testing::CapturedConsole some;
  devices(
      [] {
        return std::vector<std::string>{"Sonvex Virtual Microphone", "Speakers"};
      },
      some.console());
  EXPECT_EQ(some.out.text(),
            "audio output devices:\n  1. Sonvex Virtual Microphone\n  2. Speakers\n");

  testing::CapturedConsole none;
  devices([] { return std::vector<std::string>{}; }, none.console());
  EXPECT_EQ(none.out.text(), "no audio output devices found\n");
}

// The search for adb looks beyond PATH, so HOME and the two Android variables are overridden as
// well. Otherwise an SDK on the developer's machine could be found and the error line would not
// appear.
TEST(AdbDevicesCommand, WithoutAdbPrintsTheErrorLineOnly) {
  sonvex_core::testing::ScopedConfigDir tmp;
  sonvex_core::testing::ScopedEnv path("PATH", tmp.root().string());
  sonvex_core::testing::ScopedEnv home("HOME", tmp.root().string());
  sonvex_core::testing::ScopedEnv android_home("ANDROID_HOME", std::nullopt);
  sonvex_core::testing::ScopedEnv sdk_root("ANDROID_SDK_ROOT", std::nullopt);
  testing::CapturedConsole io;
  adb_devices(io.console());
  EXPECT_EQ(io.out.text(), "");
  EXPECT_EQ(io.err.text(),
            "failed to list ADB devices: ADB not found in PATH or common locations\n");
}

TEST(MicsCommand, WithoutASoundServerSaysSo) {
  // The address names a socket that does not exist, so a sound server running on the machine is
  // not reached.
  sonvex_core::testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/sonvex-test/native");
  testing::CapturedConsole io;
  mics_status(io.console());
  EXPECT_EQ(io.out.text(),
            "Sonvex virtual microphone status:\n"
            "  no sound server is running (PulseAudio or PipeWire)\n");
}

// Passes the Steam installer explicitly, since the default one is different on this platform. It
// also fixes the order of the output: the progress line has to come before the JSON.
TEST(MicsCommand, InstallPrintsProgressThenTheResultAndFails) {
  testing::CapturedConsole io;
  EXPECT_FALSE(mics_install(io.console(), steam_installer()));
  EXPECT_EQ(io.out.text(),
            "[install] Failed: driver_missing\n"
            "{\n"
            "  \"success\": false,\n"
            "  \"error_type\": \"driver_missing\",\n"
            "  \"message\": \"Steam Streaming audio driver files are missing from this install\"\n"
            "}\n");
}

// Uses the default installer. The same unreachable server now makes the installation fail, and its
// message matches the one that mics_status prints.
TEST(MicsCommand, InstallHereCreatesTheSoundServersDeviceAndNeedsAServer) {
  sonvex_core::testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/sonvex-test/native");
  testing::CapturedConsole io;
  EXPECT_FALSE(mics_install(io.console()));
  EXPECT_EQ(io.out.text(),
            "[install] Failed: install_failed\n"
            "{\n"
            "  \"success\": false,\n"
            "  \"error_type\": \"install_failed\",\n"
            "  \"message\": \"no sound server is running (PulseAudio or PipeWire)\"\n"
            "}\n");
}

}  // namespace
}  // namespace sonvex_cli::commands
