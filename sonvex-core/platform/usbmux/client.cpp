/*
 * Talks to the usbmux daemon over blocking sockets, with a new connection for each listing or
 * tunnel. open_socket connects by Unix path or TCP as the endpoint says, request sends one message
 * and reads the header and then the body, and list_devices and connect decode that body. A failure
 * at any step returns at once, and the DaemonSocket closes its descriptor on the way out. connect
 * hands its socket on to the caller, because after an accepted Connect the same descriptor carries
 * the phone's bytes.
 */
#include "sonvex-core/platform/usbmux/client.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace sonvex_core::platform::usbmux {
namespace {

constexpr int kDaemonTimeoutSeconds = 3;

// Call it straight after the failed call: errno is copied first, before anything else can
// overwrite it.
Error last_os_error() {
  const int e = errno;
  // SO_RCVTIMEO and SO_SNDTIMEO expire as EAGAIN; name them for what they are.
  if (e == EAGAIN || e == EWOULDBLOCK) return Error::io(std::make_error_code(std::errc::timed_out));
  return Error::io(std::error_code(e, std::system_category()));
}

// A recv that returns 0 sets no errno, so the early end needs an error of its own.
Error early_eof() { return {ErrorKind::Io, "usbmuxd closed the connection", {}}; }

// Set before connecting: the send time-out bounds the connect too, so a daemon that
// has stopped accepting (its backlog full) cannot hold a blocking worker either.
std::expected<void, Error> set_timeouts(int fd) {
  const timeval tv{.tv_sec = kDaemonTimeoutSeconds, .tv_usec = 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// A TCP connect that ran out of its time-out reports EINPROGRESS.
Error connect_error() {
  if (errno == EINPROGRESS) return Error::io(std::make_error_code(std::errc::timed_out));
  // A Unix connect that runs out of time reports EAGAIN instead, which last_os_error turns into
  // the same timed_out.
  return last_os_error();
}

std::expected<DaemonSocket, Error> connect_unix(const UnixAddress& address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = address.path.string();
  // The terminating NUL must fit too: on Linux sun_path has 108 bytes, so the longest path is 107.
  if (path.size() >= sizeof sa.sun_path) {
    return std::unexpected(Error::io(std::make_error_code(std::errc::filename_too_long)));
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Wrapped at once, so each return below closes it. SOCK_CLOEXEC keeps the descriptor out of
  // programs this process starts.
  DaemonSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), false);
  if (socket.fd() < 0) return std::unexpected(last_os_error());
  if (auto set = set_timeouts(socket.fd()); !set) return std::unexpected(std::move(set.error()));
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(connect_error());
  }
  return socket;
}

std::expected<DaemonSocket, Error> connect_tcp(const TcpAddress& address) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted; they are tried in the resolver's order until one
  // connects.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  // getaddrinfo returns its own error codes, not errno values, so the text comes from
  // gai_strerror.
  if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(Error{ErrorKind::Io, gai_strerror(rc), {}});
  }
  // Frees the resolver's list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  Error last = Error::io(std::make_error_code(std::errc::address_not_available));
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    DaemonSocket socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol),
                        true);
    if (socket.fd() < 0) {
      last = last_os_error();
      continue;
    }
    if (auto set = set_timeouts(socket.fd()); !set) return std::unexpected(std::move(set.error()));
    if (::connect(socket.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = connect_error();
      continue;
    }
    return socket;
  }
  return std::unexpected(std::move(last));
}

std::expected<void, Error> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // send may take a part only: after 300 of 500 bytes the span holds the remaining 200. A signal
    // that interrupts the call loses nothing.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// An empty span makes no recv call, so a reply without a body does not wait for bytes that never
// come.
std::expected<void, Error> read_exactly(int fd, std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(early_eof());
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

DaemonSocket::DaemonSocket(DaemonSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), is_tcp_(other.is_tcp_) {}

DaemonSocket& DaemonSocket::operator=(DaemonSocket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    is_tcp_ = other.is_tcp_;
  }
  return *this;
}

DaemonSocket::~DaemonSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DaemonSocket, Error> open_socket() {
  auto endpoint = daemon_endpoint();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return std::holds_alternative<UnixAddress>(*endpoint)
             ? connect_unix(std::get<UnixAddress>(*endpoint))
             : connect_tcp(std::get<TcpAddress>(*endpoint));
}

// Reads exactly the header and the stated body and nothing beyond, so bytes the phone sends right
// after a Connect reply stay in the socket for the tunnel's user.
std::expected<std::vector<std::byte>, Error> request(DaemonSocket& socket,
                                                     std::string_view message_type,
                                                     std::span<const Entry> extra) {
  const auto message = encode_request(message_type, extra);
  if (!message) return std::unexpected(message.error());
  if (auto sent = write_all(socket.fd(), *message); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  std::array<std::byte, kHeaderBytes> header_bytes{};
  if (auto got = read_exactly(socket.fd(), header_bytes); !got) {
    return std::unexpected(std::move(got.error()));
  }
  // Checked before the vector is allocated, so a wild length in the header costs no memory.
  const auto body_length = reply_body_length(decode_header(header_bytes));
  if (!body_length) return std::unexpected(body_length.error());
  std::vector<std::byte> body(*body_length);
  if (auto got = read_exactly(socket.fd(), body); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return body;
}

std::expected<std::vector<DeviceNumber>, Error> list_devices() {
  auto socket = open_socket();
  if (!socket) return std::unexpected(std::move(socket.error()));
  const auto body = request(*socket, "ListDevices");
  if (!body) return std::unexpected(body.error());
  return decode_device_list(*body);
}

std::expected<std::optional<DaemonSocket>, Error> connect(DeviceNumber device, std::uint16_t port) {
  auto socket = open_socket();
  if (!socket) return std::unexpected(std::move(socket.error()));
  const auto entries = connect_entries(device, port);
  const auto body = request(*socket, "Connect", entries);
  if (!body) return std::unexpected(body.error());
  const auto outcome = decode_connect_reply(*body);
  if (!outcome) return std::unexpected(outcome.error());
  // A refusal is an empty value, not an error, so callers can tell it from a failed request; the
  // socket is closed here.
  if (*outcome == ConnectOutcome::Refused) return std::nullopt;
  return std::optional<DaemonSocket>(std::move(*socket));
}

bool iphone_attached() {
  const auto devices = list_devices();
  return devices && !devices->empty();
}

}  // namespace sonvex_core::platform::usbmux
