/*
 * Decides whether a browser origin is accepted, running the checks that need no adapter list
 * first. Both overloads go through one template and differ in how they supply the adapters. An
 * origin has to pass validation before its text is compared with the configured entries, and its
 * host is then tried as localhost, as a loopback address and as one of the machine's own.
 */
#include "sonvex-core/transport/web_origin.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "sonvex-core/config/origin.hpp"

namespace sonvex_core::transport::web {
namespace {

// The host of an origin, or none when it cannot have one.
std::optional<std::string_view> origin_host(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto rest = origin.substr(scheme_end + 3);
  std::string_view host;
  // An IPv6 host contains colons itself, so its end is the bracket and not the first colon:
  // "[::1]:8443" gives "::1".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto after = rest.substr(close + 1);
    // Only a port may follow the bracket; "[::1]x" has no host.
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_localhost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  return std::ranges::equal(host, kName, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// The adapters come as a callable, so they are fetched only once the host has proved to be an
// address that is not loopback.
template <class Get>
bool is_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed,
                Get&& adapters) {
  // A missing origin passes here, while an empty one is a value and goes on to validation.
  if (!origin) return true;
  if (!config::validate_origin(*origin)) return false;
  if (std::ranges::find(allowed, *origin) != allowed.end()) return true;
  const auto host = origin_host(*origin);
  if (!host) return false;
  if (is_localhost(*host)) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(*host), ec);
  // Names are not resolved: one that is neither configured nor localhost fails to parse as an
  // address and is refused.
  if (ec) return false;
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.to_bytes()[0] == 127) return true;
    const auto own = discovery::local_ipv4_addresses(adapters());
    return std::ranges::find(own, v4) != own.end();
  }
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  const auto own = discovery::local_ipv6_addresses(adapters());
  return std::ranges::find(own, v6) != own.end();
}

}  // namespace

bool is_allowed_origin(std::optional<std::string_view> origin,
                       const std::vector<std::string>& allowed) {
  // Declared outside the lambda because the returned span points into it and must stay valid while
  // the addresses are compared.
  std::optional<std::vector<discovery::AdapterAddress>> listed;
  return is_allowed(origin, allowed, [&]() -> std::span<const discovery::AdapterAddress> {
    if (!listed) listed = discovery::enumerate_adapters();
    return *listed;
  });
}

bool is_allowed_origin(std::optional<std::string_view> origin,
                       const std::vector<std::string>& allowed,
                       std::span<const discovery::AdapterAddress> adapters) {
  return is_allowed(origin, allowed, [&] { return adapters; });
}

bool is_visible_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

}  // namespace sonvex_core::transport::web
