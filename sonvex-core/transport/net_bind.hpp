#pragma once
// Socket binding shared by the TCP listener, the UDP receiver and the HTTPS
// service. One rule for every listening socket: the bind address "0.0.0.0"
// (exactly these characters) gets a second, IPv6-only socket on "::" with the
// same port, whose failure only warns with ipv6_bind_hint; "::" gives one
// dual-stack socket; any other address gives one socket.
//
// Thread: any. bind_tcp may block in the system resolver for a host name.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <spdlog/logger.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-core/transport/bind_error.hpp"

namespace sonvex_core::transport::net_bind {

namespace asio = boost::asio;

// "host:port", with brackets around an IPv6 literal ("[::]:8554", "[::1]:8554",
// "0.0.0.0:8554"); a host given in brackets keeps a single pair.
[[nodiscard]] std::string format_addr(std::string_view host, std::uint16_t port);

// A listening TCP socket. An IPv6 literal goes to bind_listener (dual-stack for
// "::"); an IPv4 literal or a host name is resolved and each result tried in
// order (backlog 128), the last error winning; no result at all is "could not
// resolve to any address".
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, BindError> bind_tcp(
    const asio::any_io_executor& ex, std::string_view host, std::uint16_t port);

// An IPv6 listener (backlog 1024); dual_stack turns IPV6_V6ONLY off, ignoring a
// failure, otherwise the system default stays.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, BindError> bind_listener(
    const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& address, bool dual_stack);

// A listener on "::" that accepts IPv6 only (IPV6_V6ONLY on, or an error).
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, BindError> bind_ipv6_any_listener(
    const asio::any_io_executor& ex, std::uint16_t port);

// A bound UDP socket with a 2 MiB receive buffer. Host names are not resolved:
// anything but an address literal is "invalid bind address '{}': {}".
[[nodiscard]] std::expected<asio::ip::udp::socket, BindError> bind_udp(
    const asio::any_io_executor& ex, std::string_view host, std::uint16_t port);

// A UDP socket on "::" that receives IPv6 only.
[[nodiscard]] std::expected<asio::ip::udp::socket, BindError> bind_ipv6_any_udp(
    const asio::any_io_executor& ex, std::uint16_t port);

// Appended directly behind the error text of an IPv6 companion warning; starts
// with a space, or is empty when there is nothing to add.
[[nodiscard]] std::string_view ipv6_bind_hint(const BindError& error);

// The IPv6 any-address companion of a socket bound to "0.0.0.0" (none for any
// other address); a failure only warns. server names the service in the log
// lines ("TCP Control Server"), what names the socket kind ("TCP listener").
template <class Socket, class BindV6>
[[nodiscard]] std::shared_ptr<Socket> bind_companion(std::string_view bind_address,
                                                     std::uint16_t port, BindV6&& bind_v6,
                                                     spdlog::logger& log, std::string_view server,
                                                     std::string_view what) {
  if (bind_address != "0.0.0.0") return nullptr;
  auto v6 = bind_v6(port);
  if (!v6) {
    log.warn("IPv6 companion {} not started: {}{}", what, v6.error(), ipv6_bind_hint(v6.error()));
    return nullptr;
  }
  log.info("{} also listening on [::]:{} (IPv6 companion)", server, port);
  return std::make_shared<Socket>(std::move(*v6));
}

}  // namespace sonvex_core::transport::net_bind
