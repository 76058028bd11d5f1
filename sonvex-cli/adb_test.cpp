/*
 * Tests the parsing of adb's device list on fixed text, then the functions that run adb against
 * small shell scripts put in its place. The fixture points PATH and HOME into a temporary folder,
 * so a test decides whether adb exists, what it prints and how it exits. Some scripts also log
 * their arguments, which lets a test check the commands that were run.
 */
#include "sonvex-cli/adb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_cli::adb {
namespace {

// Covers a tab as separator, a CRLF line end, a one-word line and a blank one. The unauthorized
// device has no model field, so its serial is expected again as the description.
TEST(ParseDevices, TakesDeviceLinesInOrder) {
  const char* output =
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\n"
      "List of devices attached\n"
      "R58M123ABC     device usb:1-1 product:a52 model:SM_A525F device:a52q transport_id:1\n"
      "emulator-5554  offline\n"
      "0123456789     unauthorized usb:1-2 transport_id:3\n"
      "lonely\n"
      "\n"
      "192.168.1.9:5555\tdevice product:x model:Pixel_7 device:panther\r\n";
  EXPECT_EQ(parse_devices(output),
            (std::vector<AdbDevice>{{"R58M123ABC", "device", "SM_A525F"},
                                    {"0123456789", "unauthorized", "0123456789"},
                                    {"192.168.1.9:5555", "device", "Pixel_7"}}));
  EXPECT_TRUE(parse_devices("List of devices attached\n\n").empty());
  EXPECT_TRUE(parse_devices("List of devices attached\nemulator-5554 offline\n").empty());
}

// Member order matters: tmp_ is built first because the initialisers of path_ and home_ use its
// root, and it is destroyed last.
class ListDevices : public ::testing::Test {
 protected:
  void install_adb(const std::string& body) {
    // The stream is a temporary, so the script is written out and closed at the end of this
    // statement, before it is made executable and run.
    std::ofstream(tmp_.root() / "adb") << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod((tmp_.root() / "adb").c_str(), 0755), 0);
  }
  sonvex_core::testing::ScopedConfigDir tmp_;
  sonvex_core::testing::ScopedEnv path_{"PATH", tmp_.root().string()};
  sonvex_core::testing::ScopedEnv home_{"HOME", (tmp_.root() / "home").string()};
};

TEST_F(ListDevices, RunsAdbDevicesLong) {
  // With other arguments the script exits with 9 and prints nothing, which list_devices reports as
  // an error, so the test also fixes the command line.
  install_adb(
      "[ \"$1 $2\" = \"devices -l\" ] || exit 9\n"
      "echo 'List of devices attached'\necho 'abc device model:Phone'");
  auto got = list_devices();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<AdbDevice>{{"abc", "device", "Phone"}}));
}

TEST_F(ListDevices, ReportsAdbsOwnFailure) {
  install_adb("echo 'cannot connect to daemon' >&2; exit 1");
  auto got = list_devices();
  ASSERT_FALSE(got);
  // The newline from echo stays, since list_devices passes on adb's error output untrimmed.
  EXPECT_EQ(got.error(), "ADB devices command failed: cannot connect to daemon\n");
}

TEST_F(ListDevices, WithoutAdbSaysSo) {
  EXPECT_EQ(list_devices().error(), "ADB not found in PATH or common locations");
  // The Android SDK under the home folder counts as a common location.
  auto sdk = tmp_.root() / "home/Android/Sdk/platform-tools";
  std::filesystem::create_directories(sdk);
  // Prints just the header, so an empty list without an error shows that the copy under HOME was
  // found and run.
  std::ofstream(sdk / "adb") << "#!/bin/sh\necho 'List of devices attached'\n";
  ASSERT_EQ(::chmod((sdk / "adb").c_str(), 0755), 0);
  auto got = list_devices();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace sonvex_cli::adb

namespace sonvex_cli::adb {
namespace {

TEST_F(ListDevices, UsbModeReversesThePortOfTheOneDevice) {
  const auto log = (tmp_.root() / "calls").string();
  // Each run appends its arguments as one line, so the log shows the calls in order: the listing
  // first, then the reverse.
  install_adb("echo \"$*\" >> '" + log +
              "'\n"
              "if [ \"$1\" = devices ]; then echo 'List of devices attached'; "
              "echo 'R58M device model:A52'; fi");
  ASSERT_TRUE(enable_usb_mode(8600));
  std::ifstream calls(log);
  std::string first, second;
  std::getline(calls, first);
  std::getline(calls, second);
  EXPECT_EQ(first, "devices -l");
  EXPECT_EQ(second, "-s R58M reverse tcp:8600 tcp:8600");
}

TEST_F(ListDevices, UsbModeWithNoneOrSeveralDevicesReversesNothing) {
  // The first round lists no device, the second lists two; both must succeed without a reverse.
  for (auto listing : {std::string(), std::string("echo 'a device'; echo 'b device'")}) {
    const auto log = (tmp_.root() / "calls").string();
    // The scripts append to the log, so lines of the first round would otherwise be counted in the
    // second.
    std::filesystem::remove(log);
    // The shell does not accept an empty "then" branch, so "true" stands in when there is nothing
    // to list.
    install_adb("echo \"$*\" >> '" + log + "'\nif [ \"$1\" = devices ]; then " +
                (listing.empty() ? std::string("true") : listing) + "; fi");
    ASSERT_TRUE(enable_usb_mode(8554));
    std::ifstream calls(log);
    std::string line;
    int count = 0;
    while (std::getline(calls, line)) ++count;
    EXPECT_EQ(count, 1) << "only the listing ran";
  }
}

TEST_F(ListDevices, UsbModeReportsAFailedReverseAndAMissingAdb) {
  // The listing succeeds and any other command fails, so the error can come just from the reverse.
  // The expected text has no newline at its end because enable_usb_mode trims it.
  install_adb(
      "if [ \"$1\" = devices ]; then echo 'R58M device'; exit 0; fi\n"
      "echo 'error: device unauthorized.' >&2; exit 1");
  EXPECT_EQ(enable_usb_mode(8554).error(), "ADB reverse failed: error: device unauthorized.");
  // HOME holds no SDK here, so removing the script leaves no adb at all, and the error now comes
  // from the listing step.
  std::filesystem::remove(tmp_.root() / "adb");
  EXPECT_EQ(enable_usb_mode(8554).error(), "ADB not found in PATH or common locations");
}

}  // namespace
}  // namespace sonvex_cli::adb
