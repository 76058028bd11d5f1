/*
 * Checks how the daemon's address is picked, in two layers. A table drives choose_endpoint with
 * plain inputs, so neither the environment nor the file system plays a part. A fixture then drives
 * daemon_endpoint through the real environment variable, saving it before each test and putting it
 * back afterwards because it belongs to the whole process.
 */
#include "sonvex-core/platform/usbmux/endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "sonvex-core/platform/usbmux/outcome_testing.hpp"

namespace sonvex_core::platform::usbmux {
namespace {

struct Case {
  const char* name;
  std::optional<std::string_view> variable;
  bool default_socket_exists;
  std::expected<Endpoint, std::string> want;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Endpoint kDefaultTcp = TcpAddress{"127.0.0.1", 27015};
const Endpoint kDefaultUnix = UnixAddress{"/var/run/usbmuxd"};
const auto kInvalid = std::unexpected<std::string>("invalid socket address");

// Each row that expects kInvalid has the default socket present, so a fallback to it would fail
// the row. 65536 is one above the largest 16-bit port.
const Case kCases[] = {
    {"UnsetTakesTheSocket", std::nullopt, true, kDefaultUnix},
    {"UnsetWithoutSocketTakesTcp", std::nullopt, false, kDefaultTcp},
    {"HostAndPort", "127.0.0.1:1234", true, TcpAddress{"127.0.0.1", 1234}},
    {"HostName", "localhost:27015", false, TcpAddress{"localhost", 27015}},
    {"BracketedV6", "[::1]:27015", false, TcpAddress{"::1", 27015}},
    {"UnixPath", "UNIX:/tmp/mux.sock", false, UnixAddress{"/tmp/mux.sock"}},
    {"UnixWithoutPath", "UNIX:", true, kInvalid},
    {"NoPort", "localhost", true, kInvalid},
    {"EmptyPort", "localhost:", true, kInvalid},
    {"PortTooLarge", "localhost:65536", true, kInvalid},
    {"PortNotNumber", "localhost:usb", true, kInvalid},
    {"NoHost", ":27015", true, kInvalid},
    {"Empty", "", true, kInvalid},
};

class UsbmuxEndpoint : public ::testing::TestWithParam<Case> {};

TEST_P(UsbmuxEndpoint, FollowsTheVariableThenTheSocketThenTcp) {
  const auto& c = GetParam();
  const auto got = choose_endpoint(c.variable, c.default_socket_exists);
  expect_outcome(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxEndpoint, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

class UsbmuxEndpointEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS")) saved_ = v;
  }
  void TearDown() override {
    // A variable that was unset must be unset again, not left empty: an empty value counts as set
    // and is an error.
    if (saved_) {
      setenv("USBMUXD_SOCKET_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(UsbmuxEndpointEnvironment, ReadsTheVariable) {
  setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/run/test/mux", 1);
  EXPECT_EQ(daemon_endpoint(), Endpoint{UnixAddress{"/run/test/mux"}});
  setenv("USBMUXD_SOCKET_ADDRESS", "nonsense", 1);
  EXPECT_FALSE(daemon_endpoint());
}

TEST_F(UsbmuxEndpointEnvironment, IgnoresAVariableThatIsNotUtf8) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/tmp/\xff", 1);
  const auto got = daemon_endpoint();
  ASSERT_TRUE(got);
  // Which default comes back depends on whether this machine has the default socket.
  EXPECT_TRUE(*got == kDefaultUnix || *got == kDefaultTcp);
}

TEST(UsbmuxEndpointKind, OnlyTcpTakesNoDelay) {
  EXPECT_TRUE(uses_tcp(kDefaultTcp));
  EXPECT_FALSE(uses_tcp(kDefaultUnix));
}

}  // namespace
}  // namespace sonvex_core::platform::usbmux
