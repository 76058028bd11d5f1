#pragma once
// Blocking requests to the usbmux daemon: the listing of attached iPhones and
// the tunnel to a port on one of them. Every request opens its own daemon
// connection, so requests never share a socket.
//
// Thread: any; each call blocks for up to the daemon socket's 3 s time-outs
// per read or write, so callers on the runtime run it as a blocking task.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sonvex-core/platform/usbmux/endpoint.hpp"
#include "sonvex-core/platform/usbmux/message.hpp"

namespace sonvex_core::platform::usbmux {

// A connected socket to the daemon (or, after a successful Connect, a tunnel
// to the phone). Owns: the descriptor, closed on destruction.
class DaemonSocket {
 public:
  DaemonSocket(int fd, bool is_tcp) : fd_(fd), is_tcp_(is_tcp) {}
  DaemonSocket(DaemonSocket&& other) noexcept;
  DaemonSocket& operator=(DaemonSocket&& other) noexcept;
  ~DaemonSocket();

  [[nodiscard]] int fd() const { return fd_; }
  // Whether TCP_NODELAY applies (not to a Unix socket).
  [[nodiscard]] bool is_tcp() const { return is_tcp_; }
  // Gives the descriptor up to a new owner.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  bool is_tcp_ = false;
};

// Connects to daemon_endpoint() with 3 s read and write time-outs, which bound
// the connect too. A set but failing USBMUXD_SOCKET_ADDRESS fails; the defaults
// are not tried then.
[[nodiscard]] std::expected<DaemonSocket, Error> open_socket();

// Sends one request and reads its reply; the answer is the reply's body,
// whose length and message type are checked before it is read. Socket errors
// (time-outs among them) pass through as Io errors.
[[nodiscard]] std::expected<std::vector<std::byte>, Error> request(
    DaemonSocket& socket, std::string_view message_type, std::span<const Entry> extra = {});

// The devices attached by USB, in the daemon's order, each once.
[[nodiscard]] std::expected<std::vector<DeviceNumber>, Error> list_devices();

// A tunnel to the phone's port, or nullopt when the phone refused it (its app
// is not listening yet). Errors: those of request and decode_connect_reply.
[[nodiscard]] std::expected<std::optional<DaemonSocket>, Error> connect(DeviceNumber device,
                                                                        std::uint16_t port);

// Whether the daemon lists at least one iPhone on USB; a daemon that cannot
// be reached answers no. Fits adb::IphoneAttached.
[[nodiscard]] bool iphone_attached();

}  // namespace sonvex_core::platform::usbmux
