/*
 * Hands a connected daemon socket to Asio as a stream. The descriptor keeps one owner throughout:
 * DaemonSocket holds it while the options are set, so an early return leaves the closing to it,
 * and only a successful assign passes it to the stream.
 */
#include "sonvex-core/platform/usbmux/stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

namespace sonvex_core::platform::usbmux {
namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
Error last_os_error() { return Error::io(std::error_code(errno, std::system_category())); }

}  // namespace

std::expected<DeviceStream, Error> connect_device(DaemonSocket socket,
                                                  const boost::asio::any_io_executor& executor) {
  const int fd = socket.fd();
  // A zero timeval means no time-out to the socket layer.
  const timeval none{};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
    return std::unexpected(last_os_error());
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  const int on = 1;
  if (socket.is_tcp() && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::unexpected(last_os_error());
  }
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return std::unexpected(last_os_error());
  }
  // The family comes from the socket itself, so Unix, IPv4 and IPv6 sockets each get a matching
  // protocol.
  const boost::asio::generic::stream_protocol protocol(local.ss_family,
                                                       socket.is_tcp() ? IPPROTO_TCP : 0);
  DeviceStream stream(executor);
  boost::system::error_code ec;
  stream.assign(protocol, fd, ec);
  if (ec) return std::unexpected(Error::io(ec));
  (void)socket.release();  // the stream closes it now
  return stream;
}

}  // namespace sonvex_core::platform::usbmux
