#pragma once
// The tunnel to a phone, handed over to the asynchronous runtime.
//
// Thread: any; the stream then belongs to its executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <expected>

#include "sonvex-core/platform/usbmux/client.hpp"
#include "sonvex-core/platform/usbmux/message.hpp"

namespace sonvex_core::platform::usbmux {

// A Unix or TCP stream, whichever the daemon was reached by.
using DeviceStream = boost::asio::generic::stream_protocol::socket;

// Clears the daemon socket's time-outs (a tunnel may idle), makes it
// non-blocking, turns TCP_NODELAY on for TCP, and registers it with the
// executor. On failure the socket is closed.
[[nodiscard]] std::expected<DeviceStream, Error> connect_device(
    DaemonSocket socket, const boost::asio::any_io_executor& executor);

}  // namespace sonvex_core::platform::usbmux
