/*
 * Decides where the daemon is reached: the address in the environment variable comes first, then
 * the default Unix socket if it exists, then TCP on 127.0.0.1. daemon_endpoint gathers these facts
 * and choose_endpoint decides from its arguments alone. A malformed address is an error and does
 * not fall through to the defaults.
 */
#include "sonvex-core/platform/usbmux/endpoint.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace sonvex_core::platform::usbmux {
namespace {

constexpr std::string_view kUnixPrefix = "UNIX:";
constexpr std::uint16_t kDefaultPort = 27015;

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The lead byte tells how many continuation bytes follow. 0xC0 and 0xC1 could start only
    // overlong forms, and 0xF5 and above lie past U+10FFFF.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xc2 && c < 0xe0) {
      extra = 1;
    } else if (c >= 0xe0 && c < 0xf0) {
      extra = 2;
    } else if (c >= 0xf0 && c < 0xf5) {
      extra = 3;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end, before the loop could read past it.
    if (extra > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::expected<Endpoint, Error> parse_address(std::string_view text) {
  const auto bad = [] { return std::unexpected(Error::invalid_data("invalid socket address")); };
  if (text.starts_with(kUnixPrefix)) {
    const auto path = text.substr(kUnixPrefix.size());
    if (path.empty()) return bad();
    return UnixAddress{std::filesystem::path(path)};
  }
  // The last colon splits host from port, so [::1]:27015 gives [::1], then ::1 without its
  // brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  // 65536 is out of range for the type, and 80x stops before the end; both are refused.
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || port_text.empty() || ec != std::errc{} ||
      end != port_text.data() + port_text.size()) {
    return bad();
  }
  return TcpAddress{std::string(host), port};
}

}  // namespace

std::expected<Endpoint, Error> choose_endpoint(std::optional<std::string_view> variable,
                                               bool default_socket_exists) {
  if (variable) return parse_address(*variable);
  if (default_socket_exists) return UnixAddress{std::filesystem::path(kDefaultSocketPath)};
  return TcpAddress{"127.0.0.1", kDefaultPort};
}

std::expected<Endpoint, Error> daemon_endpoint() {
  std::optional<std::string_view> variable;
  // A value that is not UTF-8 counts as unset, so the defaults apply.
  if (const char* value = std::getenv(std::string(kAddressVariable).c_str());
      value != nullptr && is_utf8(value)) {
    variable = value;
  }
  std::error_code ec;
  // With ec a failed check answers false instead of throwing, which leads to TCP.
  const bool exists = std::filesystem::exists(std::filesystem::path(kDefaultSocketPath), ec);
  return choose_endpoint(variable, exists);
}

bool uses_tcp(const Endpoint& endpoint) { return std::holds_alternative<TcpAddress>(endpoint); }

}  // namespace sonvex_core::platform::usbmux
