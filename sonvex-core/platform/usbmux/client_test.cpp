/*
 * Drives the blocking requests against a daemon that plays scripted steps, and checks the decoded
 * answer, the error text or the request that arrived. Tables of named cases feed the parameterised
 * suites, where an expected value that may fail holds either the result or the message. One suite
 * goes further and passes an open tunnel to Asio to see that it works there. The
 * unreachable-daemon tests use no fake: they point USBMUXD_SOCKET_ADDRESS at a socket path
 * themselves and unset it afterwards.
 */
#include "sonvex-core/platform/usbmux/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/platform/usbmux/fake_daemon_testing.hpp"
#include "sonvex-core/platform/usbmux/outcome_testing.hpp"
#include "sonvex-core/platform/usbmux/stream.hpp"

namespace sonvex_core::platform::usbmux {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;
using testing::Json;
using testing::usb_device;

// Holds a network device and a repeated 4, so the right answer, 4 and 6, needs the filter, the
// removal of duplicates and the daemon's order.
const Json kListing = {{"DeviceList",
                        {usb_device(4),
                         {{"Properties", {{"ConnectionType", "Network"}, {"DeviceID", 5}}}},
                         usb_device(6),
                         usb_device(4)}}};

struct ListCase {
  const char* name;
  Json step;
  // Either the device numbers or the message of the error.
  std::expected<std::vector<DeviceNumber>, std::string> want;
};

// GoogleTest prints a parameter through this function when a case fails; without it the struct
// would appear as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// A header step states a length and a message type. 15 and 1,048,577 lie one outside the accepted
// lengths, while 16 passes the length check and fails by its type. StalledBody states 100 bytes
// but sends only five of the body, so the read waits for the rest until the 3 s receive time-out.
const ListCase kLists[] = {
    {"UsbDevicesOnceEach", {{"reply", kListing}}, std::vector<DeviceNumber>{4, 6}},
    {"LargestLengthIsRead",
     {{"reply", kListing}, {"pad_to", 1'048'576}},
     std::vector<DeviceNumber>{4, 6}},
    {"LengthBelowHeader", {{"header", {15, 8}}}, std::unexpected("bad usbmuxd reply length 15")},
    {"LengthAboveLimit",
     {{"header", {1'048'577, 8}}},
     std::unexpected("bad usbmuxd reply length 1048577")},
    {"ResultType", {{"header", {16, 1}}}, std::unexpected("unexpected usbmuxd message type 1")},
    {"NoDeviceList",
     {{"reply", Json::object()}},
     std::unexpected("usbmuxd reply has no DeviceList")},
    {"ClosedUnanswered", {{"close", true}}, std::unexpected("usbmuxd closed the connection")},
    {"StalledBody",
     {{"header", {100, 8}}, {"body", "<?xml"}},
     std::unexpected("Connection timed out")},
};

class UsbmuxListDevices : public ::testing::TestWithParam<ListCase> {};

TEST_P(UsbmuxListDevices, AnswersFromTheDaemon) {
  const auto& c = GetParam();
  // The second argument selects a Unix socket; false would serve the script over TCP.
  FakeDaemon daemon(Json::array({c.step}), true);
  const auto got = list_devices();
  expect_outcome(got, c.want);
}

// Names each test after its case instead of its index. GoogleTest wants these names unique and
// without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(All, UsbmuxListDevices, ::testing::ValuesIn(kLists),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(UsbmuxRequestOnTheWire, ListDevicesOverTcpSendsTheFixedEntries) {
  FakeDaemon daemon(Json::array({{{"reply", kListing}}}), false);
  const auto got = list_devices();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<DeviceNumber>{4, 6}));
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& header = requests[0]["header"];
  EXPECT_EQ(header[1], 1);
  EXPECT_EQ(header[2], 8);
  EXPECT_EQ(header[3], 1);
  // The body is compared whole, so an extra entry fails the test just as a missing one does.
  EXPECT_EQ(requests[0]["body"], (Json{{"MessageType", "ListDevices"},
                                       {"ProgName", "Sonvex"},
                                       {"ClientVersionString", "sonvex-usbmux"},
                                       {"kLibUSBMuxVersion", 3}}));
}

struct ConnectCase {
  const char* name;
  Json step;
  std::expected<bool, std::string> want;  // whether a tunnel came back
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

// Number 0 opens the tunnel and 3 is the phone's refusal, which is no error. Another code, or none
// at all, is an error whose text shows what was found: Some(2) or None.
const ConnectCase kConnects[] = {
    {"Tunnel", {{"reply", {{"MessageType", "Result"}, {"Number", 0}}}, {"echo", true}}, true},
    {"Refused", {{"reply", {{"MessageType", "Result"}, {"Number", 3}}}}, false},
    {"OtherCode",
     {{"reply", {{"MessageType", "Result"}, {"Number", 2}}}},
     std::unexpected("usbmuxd Connect failed: Some(2)")},
    {"NoNumber",
     {{"reply", {{"MessageType", "Result"}}}},
     std::unexpected("usbmuxd Connect failed: None")},
};

class UsbmuxConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(UsbmuxConnect, SortsTheDaemonsAnswer) {
  const auto& c = GetParam();
  FakeDaemon daemon(Json::array({c.step}), true);
  auto got = connect(7, 8554);
  // Taken before the outcome is looked at, so the request is checked for refused and failed cases
  // as well.
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["MessageType"], "Connect");
  EXPECT_EQ(requests[0]["body"]["DeviceID"], 7);
  // 8554 is 0x216A; with its two bytes swapped it becomes 0x6A21, which is 27169.
  EXPECT_EQ(requests[0]["body"]["PortNumber"], 27169);
  if (!c.want) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want.error());
    return;
  }
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->has_value(), *c.want);
  // A refusal carries no descriptor, so there is nothing to send on.
  if (!*c.want) return;
  // The same socket now carries the phone's bytes.
  const int fd = (*got)->fd();
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  std::string echoed;
  char buf[8];
  // A stream may deliver the four bytes in pieces. A time-out or an early end gives 0 or less and
  // stops the test.
  while (echoed.size() < 4) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    echoed.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed, "ping");
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxConnect, ::testing::ValuesIn(kConnects),
                         [](const auto& i) { return std::string(i.param.name); });

class UsbmuxConnectDevice : public ::testing::TestWithParam<bool> {};

TEST_P(UsbmuxConnectDevice, HandsTheTunnelToTheRuntime) {
  const bool unix_socket = GetParam();
  // This reply has no MessageType: Number 0 alone is enough for a tunnel.
  FakeDaemon daemon(Json::array({{{"reply", {{"Number", 0}}}, {"echo", true}}}), unix_socket);
  auto tunnel = connect(7, 8554);
  ASSERT_TRUE(tunnel && tunnel->has_value());
  boost::asio::io_context io;
  // The first star opens the expected and the second the optional; the tunnel moves out of both.
  auto stream = connect_device(std::move(**tunnel), io.get_executor());
  ASSERT_TRUE(stream) << stream.error().message;
  const int fd = stream->native_handle();

  // Starts at one second so that the zeros checked below must come from the socket. Zero means no
  // time-out: the 3 s set for the request must not stay on a tunnel that may be idle for long.
  timeval timeout{.tv_sec = 1, .tv_usec = 0};
  socklen_t size = sizeof timeout;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
  EXPECT_EQ(timeout.tv_sec, 0);
  EXPECT_EQ(timeout.tv_usec, 0);
  if (!unix_socket) {
    int no_delay = 0;
    size = sizeof no_delay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
  }

  // Four characters long from the start, because async_read fills exactly the buffer's size before
  // it completes.
  std::string echoed(4, '\0');
  boost::system::error_code read_error;
  // The literal has static storage, so its bytes outlive the asynchronous write.
  boost::asio::async_write(*stream, boost::asio::buffer(std::string_view("ping")),
                           [](boost::system::error_code, std::size_t) {});
  boost::asio::async_read(*stream, boost::asio::buffer(echoed),
                          [&](boost::system::error_code ec, std::size_t) { read_error = ec; });
  // Returns when both operations have completed, so read_error and echoed are final after it.
  io.run();
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_EQ(echoed, "ping");
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxConnectDevice, ::testing::Bool(),
                         [](const auto& i) { return std::string(i.param ? "Unix" : "Tcp"); });

TEST(UsbmuxUnreachable, ASetAddressThatFailsIsNotReplacedByTheDefault) {
  char tmpl[] = "/tmp/sonvex-usbmux-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The directory exists but the socket in it does not, so the connect fails with ENOENT.
  const std::string missing = std::string("UNIX:") + tmpl + "/missing.sock";
  setenv("USBMUXD_SOCKET_ADDRESS", missing.c_str(), 1);
  const auto got = list_devices();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Io);
  EXPECT_EQ(got.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(iphone_attached());
  // Has neither the UNIX: prefix nor a colon, so it is refused while parsing and no socket is
  // opened.
  setenv("USBMUXD_SOCKET_ADDRESS", "nonsense", 1);
  EXPECT_EQ(list_devices().error().message, "invalid socket address");
  // The variable belongs to the whole process; left set, it would reach the tests that run later.
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  fs::remove_all(tmpl);
}

// A daemon that no longer accepts (its backlog full) fails the request at the
// socket's time-out instead of holding the caller's thread.
TEST(UsbmuxUnreachable, ADaemonThatStopsAcceptingTimesOut) {
  char tmpl[] = "/tmp/sonvex-usbmux-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/stuck.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // On Linux a backlog of 0 still admits one waiting connection, so the first connect succeeds and
  // the next one blocks.
  ASSERT_EQ(::listen(listener, 0), 0);
  const int queued = ::socket(AF_UNIX, SOCK_STREAM, 0);  // takes the one place
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path).c_str(), 1);
  const auto got = list_devices();
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  ASSERT_FALSE(got);
  // The kernel reports EAGAIN for this connect; the client renames it, so the caller sees
  // timed_out.
  EXPECT_EQ(got.error().code, std::make_error_code(std::errc::timed_out));
  ::close(queued);
  ::close(listener);
  fs::remove_all(tmpl);
}

struct AttachedCase {
  const char* name;
  Json step;
  bool want;
};

void PrintTo(const AttachedCase& c, std::ostream* os) { *os << c.name; }

// OnlyOverNetwork has a list that is not empty but holds no USB device, and BadReply shows that a
// failed listing counts as no phone.
const AttachedCase kAttached[] = {
    {"Listed", {{"reply", kListing}}, true},
    {"NoneListed", {{"reply", {{"DeviceList", Json::array()}}}}, false},
    {"OnlyOverNetwork",
     {{"reply",
       {{"DeviceList", {{{"Properties", {{"ConnectionType", "Network"}, {"DeviceID", 5}}}}}}}}},
     false},
    {"BadReply", {{"header", {15, 8}}}, false},
};

class UsbmuxIphoneAttached : public ::testing::TestWithParam<AttachedCase> {};

TEST_P(UsbmuxIphoneAttached, AnswersFromTheListing) {
  FakeDaemon daemon(Json::array({GetParam().step}), true);
  EXPECT_EQ(iphone_attached(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxIphoneAttached, ::testing::ValuesIn(kAttached),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sonvex_core::platform::usbmux
