#pragma once
// Close-on-exec for the descriptors this process opens. Children (the web view's
// processes, a browser, adb, a terminal) must not inherit our listening sockets or
// files: a child still holding a listener keeps the port taken after our stop.
// Asio opens and accepts sockets without the flag, so its sockets go through here.
//
// Thread: any.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace sonvex_core::platform {

// Sets FD_CLOEXEC on fd; false when the system refused (the descriptor is then
// most likely already closed).
bool set_cloexec(int fd) noexcept;

// Whether fd carries FD_CLOEXEC.
[[nodiscard]] bool is_cloexec(int fd) noexcept;

// Marks every open descriptor above 2 close-on-exec, also those that libraries opened
// without the flag. For the moment before a launcher that hands its children all
// inherited descriptors (WebKit's, when a window is built); descriptors it passes on
// purpose are duplicated into the child and keep working. Returns how many it marked.
int mark_all_cloexec() noexcept;

// Opens an Asio socket or acceptor for protocol with SOCK_CLOEXEC in the same call,
// so no spawn on another thread can catch it without the flag.
template <class Socket, class Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace sonvex_core::platform
