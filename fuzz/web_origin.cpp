// The browser origin gates: the Origin header a page presents, against the configured
// entries (which pass the configuration's own check first) and a fixed set of adapter
// addresses. The input is the origin, then configured entries; the first byte picks
// whether the header is present at all.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-core/config/origin.hpp"
#include "sonvex-core/transport/web_origin.hpp"

namespace {

namespace web = sonvex_core::transport::web;
namespace ip = boost::asio::ip;

const std::vector<sonvex_core::discovery::AdapterAddress>& adapters() {
  static const std::vector<sonvex_core::discovery::AdapterAddress> list = {
      {"lo", ip::make_address("127.0.0.1")},     {"wlan0", ip::make_address("192.168.1.20")},
      {"eth1", ip::make_address("169.254.7.7")}, {"wlan0", ip::make_address("2001:db8::20")},
      {"wlan0", ip::make_address("fe80::1")},    {"br0", ip::make_address("::ffff:10.0.0.2")},
  };
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sonvex_fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.take<std::uint8_t>();
  const std::string origin(in.take_text());
  std::vector<std::string> allowed;
  while (!in.empty() && allowed.size() < 8) allowed.emplace_back(in.take_text());

  const bool canonical = sonvex_core::config::validate_origin(origin);
  (void)web::is_visible_header_text(origin);
  const auto configured = sonvex_core::config::validate_allowed_origins(allowed);
  if (!configured) {
    SONVEX_FUZZ_CHECK(!configured.error().empty());
    allowed.clear();
  }
  std::optional<std::string_view> header;
  if (flags & 1) header = origin;
  const bool ok = web::is_allowed_origin(header, allowed, adapters());
  // What is let in is either no header or a canonical origin.
  if (ok && header) SONVEX_FUZZ_CHECK(canonical);
  if (!header) SONVEX_FUZZ_CHECK(ok);
  return 0;
}
