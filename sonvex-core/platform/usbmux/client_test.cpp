#include "sonvex-core/platform/usbmux/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-core/platform/usbmux/outcome_testing.hpp"
#include "sonvex-core/platform/usbmux/stream.hpp"

extern char** environ;

namespace sonvex_core::platform::usbmux {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A scripted daemon (testdata/fake_usbmuxd.py) on a Unix socket in a fresh
// temporary folder, or on loopback TCP; USBMUXD_SOCKET_ADDRESS points at it
// while it lives.
class FakeDaemon {
 public:
  FakeDaemon(const Json& script, bool unix_socket) {
    char tmpl[] = "/tmp/sonvex-usbmux-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ / "script.json") << script.dump();
    const std::string script_path = (dir_ / "script.json").string();
    const std::string ready = (dir_ / "ready").string();
    const std::string log = (dir_ / "log").string();
    const std::string sock = (dir_ / "mux.sock").string();
    const std::string program =
        std::string(SONVEX_SOURCE_DIR) + "/sonvex-core/platform/usbmux/testdata/fake_usbmuxd.py";
    std::vector<std::string> args{"python3", program, script_path, ready, log};
    if (unix_socket) args.push_back(sock);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start python3");
    }
    // Generous: a loaded machine may take long to start the interpreter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the fake daemon exited early");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no fake daemon");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(ready);
    std::getline(in, address_);
    if (const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS")) saved_ = v;
    setenv("USBMUXD_SOCKET_ADDRESS", address_.c_str(), 1);
  }

  ~FakeDaemon() {
    if (saved_) {
      setenv("USBMUXD_SOCKET_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The requests received so far, one object per connection.
  [[nodiscard]] std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::optional<std::string> saved_;
};

Json usb_device(std::uint64_t id) {
  return {{"DeviceID", 99}, {"Properties", {{"ConnectionType", "USB"}, {"DeviceID", id}}}};
}

const Json kListing = {{"DeviceList",
                        {usb_device(4),
                         {{"Properties", {{"ConnectionType", "Network"}, {"DeviceID", 5}}}},
                         usb_device(6),
                         usb_device(4)}}};

struct ListCase {
  const char* name;
  Json step;
  std::expected<std::vector<DeviceNumber>, std::string> want;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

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

class UsbmuxListDevices : public testing::TestWithParam<ListCase> {};

TEST_P(UsbmuxListDevices, AnswersFromTheDaemon) {
  const auto& c = GetParam();
  FakeDaemon daemon(Json::array({c.step}), true);
  const auto got = list_devices();
  expect_outcome(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxListDevices, testing::ValuesIn(kLists),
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

class UsbmuxConnect : public testing::TestWithParam<ConnectCase> {};

TEST_P(UsbmuxConnect, SortsTheDaemonsAnswer) {
  const auto& c = GetParam();
  FakeDaemon daemon(Json::array({c.step}), true);
  auto got = connect(7, 8554);
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["MessageType"], "Connect");
  EXPECT_EQ(requests[0]["body"]["DeviceID"], 7);
  EXPECT_EQ(requests[0]["body"]["PortNumber"], 27169);
  if (!c.want) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want.error());
    return;
  }
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->has_value(), *c.want);
  if (!*c.want) return;
  // The same socket now carries the phone's bytes.
  const int fd = (*got)->fd();
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  std::string echoed;
  char buf[8];
  while (echoed.size() < 4) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    echoed.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed, "ping");
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxConnect, testing::ValuesIn(kConnects),
                         [](const auto& i) { return std::string(i.param.name); });

class UsbmuxConnectDevice : public testing::TestWithParam<bool> {};

TEST_P(UsbmuxConnectDevice, HandsTheTunnelToTheRuntime) {
  const bool unix_socket = GetParam();
  FakeDaemon daemon(Json::array({{{"reply", {{"Number", 0}}}, {"echo", true}}}), unix_socket);
  auto tunnel = connect(7, 8554);
  ASSERT_TRUE(tunnel && tunnel->has_value());
  boost::asio::io_context io;
  auto stream = connect_device(std::move(**tunnel), io.get_executor());
  ASSERT_TRUE(stream) << stream.error().message;
  const int fd = stream->native_handle();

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

  std::string echoed(4, '\0');
  boost::system::error_code read_error;
  boost::asio::async_write(*stream, boost::asio::buffer(std::string_view("ping")),
                           [](boost::system::error_code, std::size_t) {});
  boost::asio::async_read(*stream, boost::asio::buffer(echoed),
                          [&](boost::system::error_code ec, std::size_t) { read_error = ec; });
  io.run();
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_EQ(echoed, "ping");
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxConnectDevice, testing::Bool(),
                         [](const auto& i) { return std::string(i.param ? "Unix" : "Tcp"); });

TEST(UsbmuxUnreachable, ASetAddressThatFailsIsNotReplacedByTheDefault) {
  char tmpl[] = "/tmp/sonvex-usbmux-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string missing = std::string("UNIX:") + tmpl + "/missing.sock";
  setenv("USBMUXD_SOCKET_ADDRESS", missing.c_str(), 1);
  const auto got = list_devices();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Io);
  EXPECT_EQ(got.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(iphone_attached());
  setenv("USBMUXD_SOCKET_ADDRESS", "nonsense", 1);
  EXPECT_EQ(list_devices().error().message, "invalid socket address");
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  fs::remove_all(tmpl);
}

struct AttachedCase {
  const char* name;
  Json step;
  bool want;
};

void PrintTo(const AttachedCase& c, std::ostream* os) { *os << c.name; }

const AttachedCase kAttached[] = {
    {"Listed", {{"reply", kListing}}, true},
    {"NoneListed", {{"reply", {{"DeviceList", Json::array()}}}}, false},
    {"OnlyOverNetwork",
     {{"reply",
       {{"DeviceList", {{{"Properties", {{"ConnectionType", "Network"}, {"DeviceID", 5}}}}}}}}},
     false},
    {"BadReply", {{"header", {15, 8}}}, false},
};

class UsbmuxIphoneAttached : public testing::TestWithParam<AttachedCase> {};

TEST_P(UsbmuxIphoneAttached, AnswersFromTheListing) {
  FakeDaemon daemon(Json::array({GetParam().step}), true);
  EXPECT_EQ(iphone_attached(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, UsbmuxIphoneAttached, testing::ValuesIn(kAttached),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sonvex_core::platform::usbmux
