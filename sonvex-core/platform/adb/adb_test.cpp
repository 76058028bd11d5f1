/*
 * Checks the device-list parser on plain text, and the functions that run adb against a shell
 * script put in its place. The fixture points PATH, HOME, both SDK variables and the usbmux socket
 * away from the machine's own, so results depend on neither its adb nor its phones. The installed
 * script appends its arguments to one log, and tests compare that log to show which commands ran
 * and in what order. The log grows across calls, so a test removes it before judging a later step
 * alone.
 */
#include "sonvex-core/platform/adb/adb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sonvex-core/platform/usbmux/fake_daemon_testing.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform::adb {
namespace {

namespace fs = std::filesystem;
using Type = UsbModeResult::Type;
using Devices = std::vector<AdbDevice>;
using namespace std::string_literals;

TEST(ParseDeviceList, KeepsOnlyTheLinesItAccepts) {
  struct Case {
    const char* name;
    std::string output;
    Devices want;
  };
  // In the third-field case the first field is the serial even though it reads "model:x", and the
  // first later "model:" wins with its empty value, so neither "y" nor the serial replaces it. In
  // the non-UTF-8 case each bad byte becomes U+FFFD while the "(" after \xc3 survives; the s
  // suffix keeps the embedded NUL in the string, and that last line is dropped for having one
  // field.
  const Case cases[] = {
      {"header only", "List of devices attached\n\n", {}},
      {"daemon notices and header",
       "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
       "List of devices attached\nR58M device usb:1-1 product:x model:Pixel_7 device:y\n",
       {{"R58M", "device", "Pixel_7"}}},
      {"serial and state only", "abc unauthorized\n", {{"abc", "unauthorized", "abc"}}},
      {"offline and single fields skipped", "emulator-5554 offline\nlonely\n\n", {}},
      {"tabs, CRLF and indented lines",
       "  List of devices attached\r\n\t* notice\r\n192.168.1.9:5555\tdevice  model:A52\r\n",
       {{"192.168.1.9:5555", "device", "A52"}}},
      {"model: from the third field on",
       "model:x recovery model: model:y\n",
       {{"model:x", "recovery", ""}}},
      {"lines in order, last without a line feed",
       "a device\nb sideload",
       {{"a", "device", "a"}, {"b", "sideload", "b"}}},
      {"bytes that are not UTF-8",
       "p\xff device model:\xc3\x28ix\n\x80\x00\n"s,
       {{"p\xEF\xBF\xBD", "device", "\xEF\xBF\xBD(ix"}}},
      {"no line structure at all", std::string(300, '\n') + std::string(200, ' '), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_list(c.output), c.want) << c.name;
}

class FakeAdb : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, before chmod and before anything runs
  // the script; Linux refuses to execute a file still open for writing. The mode is set explicitly
  // because a newly created stream file is not executable.
  static void write_script(const fs::path& path, const std::string& body, int mode = 0755) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // An adb on PATH that logs its arguments, one call a line, then runs body.
  void install_adb(const std::string& body) {
    // Logging comes before body, so a call that then fails is still recorded. "$*" joins the
    // arguments with spaces, so the log does not show where one argument ends.
    write_script(bin_ / "adb", "echo \"$*\" >> '" + log_.string() + "'\n" + body);
  }
  // A log that does not exist yet reads as no calls.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The device listing of body's adb for "devices", and reverse's answer.
  static std::string listing(const std::string& lines, const std::string& on_reverse = "exit 0") {
    // lines is spliced in front of "exit 0;", so a non-empty one must end with a semicolon, as in
    // "echo 'b device';". An empty one leaves the header alone, meaning no devices.
    return "if [ \"$1\" = devices ]; then echo 'List of devices attached'; " + lines +
           " exit 0; fi\n" + on_reverse;
  }

  // Must stay the first member: the paths and variables below are built from its root, in
  // declaration order.
  testing::ScopedConfigDir tmp_;
  fs::path bin_ = tmp_.root() / "bin";
  fs::path log_ = tmp_.root() / "calls";
  // PATH holds this one folder, so script bodies have to keep to shell builtins such as echo and
  // printf.
  testing::ScopedEnv path_{"PATH", bin_.string()};
  testing::ScopedEnv home_{"HOME", (tmp_.root() / "home").string()};
  testing::ScopedEnv android_home_{"ANDROID_HOME", std::nullopt};
  testing::ScopedEnv sdk_root_{"ANDROID_SDK_ROOT", std::nullopt};
  // The default iPhone probe asks the usbmux daemon: never the machine's own.
  testing::ScopedEnv usbmuxd_{"USBMUXD_SOCKET_ADDRESS",
                              "UNIX:" + (tmp_.root() / "no-usbmuxd.sock").string()};
};

// Works from the last place searched to the first: each new adb must win over those already
// installed, which stay in place.
TEST_F(FakeAdb, FindAdbTriesPathThenTheSdkFolders) {
  EXPECT_EQ(find_adb(), std::nullopt);
  const auto home_adb = tmp_.root() / "home/Android/Sdk/platform-tools/adb";
  write_script(home_adb, "");
  EXPECT_EQ(find_adb(), home_adb);
  const auto sdk_adb = tmp_.root() / "sdk/platform-tools/adb";
  write_script(sdk_adb, "");
  testing::ScopedEnv sdk_root("ANDROID_SDK_ROOT", (tmp_.root() / "sdk").string());
  EXPECT_EQ(find_adb(), sdk_adb);
  // Not executable, relative, or a folder: passed over.
  write_script(tmp_.root() / "plain/platform-tools/adb", "", 0644);
  // A folder normally carries execute permission too, so this entry is refused only by the check
  // for a regular file.
  fs::create_directories(tmp_.root() / "dir/platform-tools/adb");
  for (auto skipped : {tmp_.root() / "plain", fs::path("sdk"), tmp_.root() / "dir"}) {
    testing::ScopedEnv android_home("ANDROID_HOME", skipped.string());
    EXPECT_EQ(find_adb(), sdk_adb) << skipped;
  }
  const auto android_adb = tmp_.root() / "android/platform-tools/adb";
  write_script(android_adb, "");
  testing::ScopedEnv android_home("ANDROID_HOME", (tmp_.root() / "android").string());
  EXPECT_EQ(find_adb(), android_adb);
  install_adb("");
  EXPECT_EQ(find_adb(), bin_ / "adb");
}

TEST_F(FakeAdb, ListDevicesRunsDevicesLong) {
  install_adb(listing("echo 'abc device model:Phone';"));
  auto got = list_devices();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Devices{{"abc", "device", "Phone"}}));
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
}

TEST_F(FakeAdb, ListDevicesFailsOnlyWhenAFailingAdbPrintedNothing) {
  EXPECT_EQ(list_devices().error(), "ADB not found in PATH or common locations");
  // Standard output is whitespace only, so no device is parsed and the exit status decides. The
  // carriage return and blank lines after the error text must be trimmed from the message.
  install_adb("printf ' \\n'; echo 'cannot connect to daemon' >&2; printf '\\r\\n\\n' >&2; exit 1");
  EXPECT_EQ(list_devices().error(), "ADB devices command failed: cannot connect to daemon");
  install_adb("echo 'abc device'; echo 'went wrong' >&2; exit 1");
  auto got = list_devices();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Devices{{"abc", "device", "abc"}}));
  // Rewriting the file keeps its mode, so find_adb still accepts it, but its interpreter does not
  // exist and the spawn itself fails.
  std::ofstream(bin_ / "adb") << "#!/nonexistent/sh\n";  // stays executable
  EXPECT_TRUE(list_devices().error().starts_with("Failed to execute adb command: "))
      << list_devices().error();
}

TEST_F(FakeAdb, UsbModeReversesTheOneDeviceWhateverItsState) {
  install_adb(
      listing("echo 'R58M unauthorized';", "echo 'error: device unauthorized.' >&2; exit 1"));
  // The unauthorized device is not filtered out beforehand: reverse is tried, and adb's own
  // explanation reaches the caller.
  EXPECT_EQ(enable_usb_mode(8600).error(), "ADB reverse failed: error: device unauthorized.");
  fs::remove(log_);
  install_adb(listing("echo 'R58M device model:A52';"));
  auto got = enable_usb_mode(8600);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, Type::Success);
  EXPECT_EQ(calls(), (std::vector<std::string>{"devices -l", "-s R58M reverse tcp:8600 tcp:8600"}));
}

TEST_F(FakeAdb, UsbModeWithSeveralDevicesListsThemAndReversesTheChosenOne) {
  install_adb(listing("echo 'a device model:One'; echo 'b device';"));
  auto got = enable_usb_mode(8554);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got,
            (UsbModeResult{Type::MultipleDevices, {{"a", "device", "One"}, {"b", "device", "b"}}}));
  // Only the listing ran, so no device was reversed before the user chose.
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
  fs::remove(log_);
  // The serial is one argument, never shell text.
  const auto serial = "b;touch " + (tmp_.root() / "pwned").string();
  got = enable_usb_mode(8554, serial);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, Type::Success);
  // With a serial given there is no listing first; the reverse call is the only one.
  EXPECT_EQ(calls(), std::vector<std::string>{"-s " + serial + " reverse tcp:8554 tcp:8554"});
  EXPECT_FALSE(fs::exists(tmp_.root() / "pwned"));
}

TEST_F(FakeAdb, UsbModeWithoutAndroidDevicesAsksForAnIphone) {
  const IphoneAttached iphone = [] { return true; };
  // No adb and no daemon socket: the default probe finds no iPhone, so the adb error stands.
  EXPECT_EQ(enable_usb_mode(8554).error(), "ADB not found in PATH or common locations");
  auto got = enable_usb_mode(8554, std::nullopt, iphone);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, Type::Success);

  // The listing's exit status does not count here.
  install_adb("echo 'List of devices attached'; echo 'x offline'; exit 3");
  got = enable_usb_mode(8554);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, Type::NoDevices);
  got = enable_usb_mode(8554, std::nullopt, iphone);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, Type::Success);
  // One listing for each of the two calls made since adb was installed: a probe that would answer
  // yes does not spare asking adb first.
  EXPECT_EQ(calls(), (std::vector<std::string>{"devices -l", "devices -l"}));
}

TEST_F(FakeAdb, UsbModeAsksTheUsbmuxDaemonForAnIphoneByDefault) {
  namespace mux = usbmux::testing;
  // Has to be running before the first call, because the default probe contacts the daemon during
  // enable_usb_mode.
  mux::FakeDaemon daemon(mux::phone_script(mux::Json::array({mux::usb_device(4)})), true);
  auto got = enable_usb_mode(8554);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, Type::Success);
  install_adb(listing(""));
  got = enable_usb_mode(8554);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, Type::Success);
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
  // One request came from the call without adb and one from the call whose listing was empty.
  EXPECT_EQ(daemon.requests_of("ListDevices").size(), 2u);
}

}  // namespace
}  // namespace sonvex_core::platform::adb
