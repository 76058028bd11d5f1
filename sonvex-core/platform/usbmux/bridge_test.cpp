/*
 * Runs the watch task against a scripted daemon with real loopback sockets at both ends: a Peer
 * plays the phone's app, connected to the daemon's phone port, and a Listener plays the server
 * that the relay connects to. What one end sends must come out at the other, and captured log
 * lines show what was reported. Each test has its daemon up before it calls watch(), and calls
 * stop() before its final log counts, so that no running relay can still add a line.
 */
#include "sonvex-core/platform/usbmux/bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sonvex-core/platform/usbmux/fake_daemon_testing.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::platform::usbmux {
namespace {

using namespace std::chrono_literals;
using runtime::testing::poll_until;
using testing::FakeDaemon;
using testing::Json;
using testing::usb_device;

constexpr auto kLimit = 20s;  // only a hang reaches it
// Up to twenty passes a second instead of the product's one, so waiting for several listings stays
// short.
constexpr auto kFastPoll = 50ms;

// One end of a loopback TCP connection, blocking with deadlines.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  static Peer connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return Peer(fd);
  }
  // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Peer() { close(); }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  bool send(std::string_view text) {
    // A send that takes just part of the text counts as a failure. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; without it SIGPIPE would end the test process.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // Exactly n bytes; none on end of stream, error or time-out.
  std::optional<std::string> read(std::size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      // Asks for no more than is still missing, so bytes past n stay in the socket for the next
      // read: with n = 14 and 5 bytes in hand, at most 9 are taken.
      const ssize_t got =
          readable() ? ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0) : -1;
      if (got <= 0) return std::nullopt;
      out.append(buf, std::size_t(got));
    }
    return out;
  }
  // True when the other side ended its sending (or reset) in time.
  bool reads_end_of_stream() {
    char buf[256];
    while (readable()) {
      // Data that arrives before the end is thrown away. Zero is an orderly end and a negative
      // result a reset; both count.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    // The limit holds for each wait, not for a whole read. A hang-up also makes poll return 1, and
    // the recv that follows then tells what happened.
    return ::poll(&p, 1, int(std::chrono::milliseconds(kLimit).count())) == 1;
  }
  int fd_ = -1;
};

// The server's listener on 127.0.0.1 at a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname then reads back the number it chose, in
    // network byte order.
    sockaddr_in addr = Peer::loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  std::optional<Peer> accept() {
    pollfd p{fd_, POLLIN, 0};
    // Waiting here first means a relay that never connects fails the test at the limit instead of
    // blocking it in accept.
    if (::poll(&p, 1, int(std::chrono::milliseconds(kLimit).count())) != 1) return std::nullopt;
    return Peer(::accept(fd_, nullptr, nullptr));
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class UsbmuxBridge : public runtime::testing::RuntimeTest {
 protected:
  void watch(std::uint16_t port) { watch_ = rt_.spawn(watch_task(token_, port, kFastPoll)); }
  // Cancels the token and expects the watch task, with its relays, to end.
  void stop() {
    token_.cancel();
    EXPECT_TRUE(watch_.handle().wait_blocking_for(kLimit));
  }
  // Waits until the daemon has answered n more listings.
  bool listings_pass(const FakeDaemon& daemon, std::size_t n) {
    // Counts from the listings already seen, so the n passes all come after this call.
    const auto seen = daemon.requests_of("ListDevices").size();
    return poll_until([&] { return daemon.requests_of("ListDevices").size() >= seen + n; });
  }
  std::size_t logged(std::string_view text) { return capture_.matching(text).size(); }

  sonvex_log::ScopedCapture capture_;
  runtime::CancellationToken token_;
  runtime::Task<void> watch_;
};

TEST_F(UsbmuxBridge, RelaysEachUsbPhoneOnceAndTriesAgainAfterItsEnd) {
  // Just one phone qualifies out of the four entries: 5 is on the network, 6 has its number
  // outside Properties, and the second 4 is a duplicate.
  FakeDaemon daemon(testing::phone_script(Json::array(
                        {usb_device(4),
                         {{"Properties", {{"ConnectionType", "Network"}, {"DeviceID", 5}}}},
                         {{"DeviceID", 6}, {"Properties", {{"ConnectionType", "USB"}}}},
                         usb_device(4)})),
                    true);
  Listener server;
  auto phone = Peer::connect_to(daemon.phone_port());  // the phone's app listens already
  watch(server.port());

  auto relayed = server.accept();
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(phone.send("from the phone"));
  EXPECT_EQ(relayed->read(14), "from the phone");
  ASSERT_TRUE(relayed->send("from the PC"));
  EXPECT_EQ(phone.read(11), "from the PC");
  EXPECT_EQ(logged("[USB] iOS device 4 connected over usbmux"), 1u);

  // Listed twice, and again at every pass: no further tunnel is asked for while
  // the relay lives. (Attempts before it may have been refused: the daemon can see
  // the first one before the phone's connection.)
  const auto tunnelled = daemon.requests_of("Connect");
  ASSERT_TRUE(listings_pass(daemon, 3));
  const auto connects = daemon.requests_of("Connect");
  EXPECT_EQ(connects.size(), tunnelled.size());
  const std::uint16_t port = server.port();
  for (const auto& connect : connects) {
    EXPECT_EQ(connect["DeviceID"], 4);
    // The daemon gets the port with its two bytes swapped: 40000 is 0x9C40 and goes out as 0x409C,
    // which is 16540.
    EXPECT_EQ(connect["PortNumber"], std::uint16_t((port >> 8) | (port << 8)));
  }

  // The phone hangs up: the relay ends quietly and the next pass asks again.
  phone.close();
  EXPECT_TRUE(relayed->reads_end_of_stream());
  relayed->close();
  // A Connect beyond those counted earlier can come only after the first relay has left the
  // attached set.
  ASSERT_TRUE(poll_until([&] { return daemon.requests_of("Connect").size() > connects.size(); }));
  stop();
  EXPECT_EQ(logged("bridge ended"), 0u);
  EXPECT_EQ(logged("usbmuxd unavailable"), 0u);
}

TEST_F(UsbmuxBridge, AStopDuringARelayEndsItWithoutALogLine) {
  FakeDaemon daemon(testing::phone_script(Json::array({usb_device(4)})), true);
  Listener server;
  auto phone = Peer::connect_to(daemon.phone_port());
  watch(server.port());
  auto relayed = server.accept();
  ASSERT_TRUE(relayed);
  // One byte is passed through first, so the relay is known to be copying when the stop comes.
  ASSERT_TRUE(phone.send("x"));
  ASSERT_EQ(relayed->read(1), "x");

  stop();
  EXPECT_TRUE(relayed->reads_end_of_stream());
  EXPECT_TRUE(phone.reads_end_of_stream());
  EXPECT_EQ(logged("[USB] iOS device 4 connected over usbmux"), 1u);
  EXPECT_EQ(logged("bridge ended"), 0u);
}

TEST_F(UsbmuxBridge, ABridgeThatFailsSaysWhy) {
  FakeDaemon daemon(testing::phone_script(Json::array({usb_device(9)})), true);
  Listener server;
  // The number is kept while the listener is open, then the listener is closed, so the relay's
  // local connection is refused.
  const auto port = server.port();
  server.close();  // nothing listens there now
  // With the phone connected the tunnel itself can open, which puts the failure on the server's
  // side.
  auto phone = Peer::connect_to(daemon.phone_port());
  watch(port);
  EXPECT_TRUE(phone.reads_end_of_stream());
  // The phone can see its end before the log line is written, so the line is waited for.
  ASSERT_TRUE(poll_until([&] { return logged("bridge ended") > 0; }));
  stop();
  EXPECT_EQ(logged("[USB] iOS device 9 bridge ended: Connection refused"), 1u);
}

TEST_F(UsbmuxBridge, AnUnavailableDaemonIsReportedOncePerStreak) {
  // Each listing fails differently, except one success that ends the first streak.
  const Json listings = Json::array({{{"header", {15, 8}}},
                                     {{"close", true}},
                                     {{"reply", {{"DeviceList", Json::array()}}}},
                                     {{"header", {16, 1}}},
                                     {{"reply", Json::object()}}});
  FakeDaemon daemon(Json{{"listings", listings}}, true);
  // The scripted lists name no phone, so this port is never used.
  watch(1);
  ASSERT_TRUE(listings_pass(daemon, 7));
  stop();
  const auto lines = capture_.matching("[USB] usbmuxd unavailable");
  // Steps one and two form the first streak, four and five the second. Just the failure that opens
  // a streak is logged, so the closed connection and the missing DeviceList leave no line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "[USB] usbmuxd unavailable, iOS over USB disabled until it starts: "
            "bad usbmuxd reply length 15");
  EXPECT_EQ(lines[1].message,
            "[USB] usbmuxd unavailable, iOS over USB disabled until it starts: "
            "unexpected usbmuxd message type 1");
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Info);
  EXPECT_TRUE(daemon.requests_of("Connect").empty());
}

}  // namespace
}  // namespace sonvex_core::platform::usbmux
