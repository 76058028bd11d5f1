/*
 * Turns a host and port into a listening TCP acceptor or a bound UDP socket, or into a BindError
 * that says which step failed. The TCP functions all end in listen_on, and the two UDP functions
 * repeat its open, options, bind sequence without the listen. Options have to be set between open
 * and bind, because the IPv6-only flag can no longer change on a bound socket. parse_literal picks
 * the path: a literal is bound directly, while a name is resolved for TCP and refused for UDP. A
 * socket that fails halfway is closed by its destructor as the function returns.
 */
#include "sonvex-core/transport/net_bind.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include <cerrno>
#include <optional>

#include "sonvex-core/platform/cloexec.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::transport::net_bind {
namespace {

// The logger is looked up on the first call and kept in a static, so later calls only hand back
// the same reference.
const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::net_bind");
  return logger;
}

constexpr int kTcpBacklog = 128;
constexpr int kIpv6Backlog = 1024;
constexpr int kUdpReceiveBufferBytes = 2'097'152;

// The host of a bind address as an IP literal: bracketed or colon-bearing text is
// read as IPv6, anything else as dotted IPv4. None for a host name.
std::optional<asio::ip::address> parse_literal(std::string_view host) {
  // "[::1]" becomes "::1" here. A lone "[" is shorter than two characters, stays as it is and
  // fails the IPv4 parse below.
  std::string_view inner = host;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
    inner = inner.substr(1, inner.size() - 2);
  }
  boost::system::error_code ec;
  if (inner.find(':') != std::string_view::npos) {
    auto v6 = asio::ip::make_address_v6(std::string(inner), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  if (inner.size() != host.size()) return std::nullopt;  // "[1.2.3.4]" is no socket address
  auto v4 = asio::ip::make_address_v4(std::string(inner), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v4);
}

// A failed bind or listen names what could not be had, so the user knows which
// address and port another program holds.
template <class Endpoint>
BindError bind_failed(const boost::system::error_code& ec, std::string_view protocol,
                      const Endpoint& ep) {
  // Only the message is rewritten. The code stays as from() set it, which ipv6_bind_hint depends
  // on to classify the error later. The added part reads like " (TCP [::]:8554)".
  auto error = BindError::from(ec);
  error.message = fmt::format("{} ({} {})", error.message, protocol,
                              format_addr(ep.address().to_string(), ep.port()));
  return error;
}

// v6_only carries two decisions: whether it holds a value says if the option is touched at all,
// and the value says which way. v6_only_required then decides whether a refused option ends the
// attempt or is passed over.
std::expected<asio::ip::tcp::acceptor, BindError> listen_on(const asio::any_io_executor& ex,
                                                            const asio::ip::tcp::endpoint& ep,
                                                            int backlog,
                                                            std::optional<bool> v6_only,
                                                            bool v6_only_required) {
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  if ((ec = platform::open_cloexec(acceptor, ep.protocol()))) {
    return std::unexpected(BindError::from(ec));
  }
  // Lets a restarted server bind while connections of the previous session linger
  // in TIME_WAIT; two live listeners on one port are still refused.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (v6_only) {
    acceptor.set_option(asio::ip::v6_only(*v6_only), ec);
    if (ec && v6_only_required) return std::unexpected(BindError::from(ec));
  }
  // Both calls return the error code they also write to ec, so a true condition means failure. A
  // port conflict can surface at either step, hence the same address-bearing message for both.
  if (acceptor.bind(ep, ec)) return std::unexpected(bind_failed(ec, "TCP", ep));
  if (acceptor.listen(backlog, ec)) return std::unexpected(bind_failed(ec, "TCP", ep));
  return acceptor;
}

void set_udp_receive_buffer(asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  // The size is a request: the system may grant another one without reporting an error. A refusal
  // is only logged, since the socket still works with its default buffer.
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBufferBytes), ec);
  if (ec) log()->warn("Failed to set UDP receive buffer size to 2MB: {}", ec.message());
}

}  // namespace

std::string format_addr(std::string_view host, std::uint16_t port) {
  std::string_view inner = host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    inner = host.substr(1, host.size() - 2);
  }
  // The colon test runs on the unbracketed text, so "::1" and "[::1]" both give "[::1]:8554".
  // Without a colon the host is printed untouched, brackets included: "[name]" gives
  // "[name]:8554".
  if (inner.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", inner, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<asio::ip::tcp::acceptor, BindError> bind_tcp(const asio::any_io_executor& ex,
                                                           std::string_view host,
                                                           std::uint16_t port) {
  // Literals skip the resolver, so they neither block on it nor depend on its configuration.
  if (auto literal = parse_literal(host)) {
    if (literal->is_v6()) {
      // Only the unspecified address "::" asks for dual stack. A specific address such as "::1"
      // leaves the option alone.
      return bind_listener(ex, {*literal, port}, literal->to_v6().is_unspecified());
    }
    return listen_on(ex, {*literal, port}, kTcpBacklog, std::nullopt, false);
  }
  std::string name(host);
  // A bracketed text that is no literal gets here with its brackets, and the resolver needs the
  // bare name: "[localhost]" becomes "localhost".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = resolver.resolve(name, std::to_string(port), ec);
  if (ec || results.empty()) {
    return std::unexpected(BindError::invalid_input("could not resolve to any address"));
  }
  std::optional<BindError> last;
  // The first address that binds wins and the rest are not tried, so a name with both an IPv4 and
  // an IPv6 address still yields one socket.
  for (const auto& entry : results) {
    auto bound = listen_on(ex, entry.endpoint(), kTcpBacklog, std::nullopt, false);
    if (bound) return bound;
    last = std::move(bound.error());
  }
  // The results were checked for emptiness above, so the loop ran at least once and last holds a
  // value here.
  return std::unexpected(std::move(*last));
}

std::expected<asio::ip::tcp::acceptor, BindError> bind_listener(
    const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& address, bool dual_stack) {
  return listen_on(ex, address, kIpv6Backlog, dual_stack ? std::optional(false) : std::nullopt,
                   false);
}

std::expected<asio::ip::tcp::acceptor, BindError> bind_ipv6_any_listener(
    const asio::any_io_executor& ex, std::uint16_t port) {
  return listen_on(ex, {asio::ip::address_v6::any(), port}, kIpv6Backlog, true, true);
}

std::expected<asio::ip::udp::socket, BindError> bind_udp(const asio::any_io_executor& ex,
                                                         std::string_view host,
                                                         std::uint16_t port) {
  // Built from the host as the caller wrote it, so the error below quotes the caller's own text
  // with the port.
  const std::string text = format_addr(host, port);
  auto literal = parse_literal(host);
  if (!literal) {
    return std::unexpected(BindError::invalid_input(
        fmt::format("invalid bind address '{}': {}", text, "invalid socket address syntax")));
  }
  const asio::ip::udp::endpoint ep(*literal, port);
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  if ((ec = platform::open_cloexec(socket, ep.protocol()))) {
    return std::unexpected(BindError::from(ec));
  }
  set_udp_receive_buffer(socket);
  if (literal->is_v6() && literal->to_v6().is_unspecified()) {
    // A failure is ignored on purpose: ec is overwritten by the bind that follows, and the socket
    // then keeps the system default.
    socket.set_option(asio::ip::v6_only(false), ec);
  }
  if (socket.bind(ep, ec)) return std::unexpected(bind_failed(ec, "UDP", ep));
  return socket;
}

std::expected<asio::ip::udp::socket, BindError> bind_ipv6_any_udp(const asio::any_io_executor& ex,
                                                                  std::uint16_t port) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  if ((ec = platform::open_cloexec(socket, asio::ip::udp::v6()))) {
    return std::unexpected(BindError::from(ec));
  }
  set_udp_receive_buffer(socket);
  if (socket.set_option(asio::ip::v6_only(true), ec)) return std::unexpected(BindError::from(ec));
  if (const asio::ip::udp::endpoint ep{asio::ip::address_v6::any(), port}; socket.bind(ep, ec)) {
    return std::unexpected(bind_failed(ec, "UDP", ep));
  }
  return socket;
}

// Looks at the code alone, not at the address or protocol, so the caller decides when a hint fits.
// Comparing with std::errc lets platform codes match through their category's mapping. The
// returned views point at string literals and stay valid for the whole program.
std::string_view ipv6_bind_hint(const BindError& error) {
  // 10047 is the Windows code for an unsupported address family; EAFNOSUPPORT here.
  if (error.code.value() == 10047 ||
      (error.code.category() == std::system_category() && error.code.value() == EAFNOSUPPORT)) {
    return " (the system has no usable IPv6 stack; IPv6 is likely disabled)";
  }
  if (error.code == std::errc::permission_denied ||
      error.code == std::errc::operation_not_permitted) {
    return " (on Windows this is usually an excluded port range reserved by Hyper-V/WSL: check "
           "`netsh interface ipv6 show excludedportrange protocol=tcp` / `... protocol=udp`, "
           "then pick a port outside it)";
  }
  if (error.code == std::errc::address_in_use) {
    return " (another socket already occupies this port on the IPv6 side)";
  }
  return "";
}

}  // namespace sonvex_core::transport::net_bind
