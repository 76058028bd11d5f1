/*
 * Runs the origin rules over a table of cases against a fixed adapter list, so the results do not
 * depend on the network of the machine running them. A separate test takes the overload that lists
 * the system's adapters, and the last one covers the header byte check.
 */
#include "sonvex-core/transport/web_origin.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::transport::web {
namespace {

namespace ip = boost::asio::ip;

// A PC with a Wi-Fi address, a virtual adapter, a link-local address, and IPv6 global
// and link-local addresses.
const std::vector<discovery::AdapterAddress> kAdapters = {
    {"lo", ip::make_address("127.0.0.1")},       {"wlan0", ip::make_address("192.168.1.20")},
    {"docker0", ip::make_address("172.17.0.1")}, {"eth1", ip::make_address("169.254.7.7")},
    {"wlan0", ip::make_address("2001:db8::20")}, {"wlan0", ip::make_address("fe80::1")},
};

// One entry has a port and one has none, which lets the table show that the port is part of the
// match.
const std::vector<std::string> kAllowed = {"https://sonvex-pc.lan", "https://mic.example:9443"};

struct OriginCase {
  const char* name;
  std::optional<std::string_view> origin;
  bool allowed;
};

// Makes a failing case print its name instead of a dump of its bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

// The two link-local cases name addresses that are in kAdapters and are still refused, so being
// listed is not enough. TrailingSlash differs from OwnWifiAddress by its last character alone.
const OriginCase kCases[] = {
    {"NoOrigin", std::nullopt, true},
    {"Localhost", "https://localhost:8443", true},
    {"LocalhostAnyCaseIsNotCanonical", "https://LOCALHOST:8443", false},
    {"Loopback", "https://127.0.0.1:8443", true},
    {"AnyLoopbackOctets", "https://127.5.6.7", true},
    {"Ipv6LoopbackOverHttp", "http://[::1]:8443", true},
    {"MappedLoopback", "http://[::ffff:127.0.0.1]:8443", false},
    {"OwnWifiAddress", "https://192.168.1.20:8443", true},
    {"OwnVirtualAdapter", "https://172.17.0.1:8443", true},
    {"OwnLinkLocalIpv4", "https://169.254.7.7:8443", false},
    {"OwnGlobalIpv6", "https://[2001:db8::20]:8443", true},
    {"OwnLinkLocalIpv6", "https://[fe80::1]:8443", false},
    {"ForeignAddress", "https://192.168.1.99:8443", false},
    {"TrailingSlash", "https://192.168.1.20:8443/", false},
    {"ConfiguredName", "https://sonvex-pc.lan", true},
    {"ConfiguredNameOtherPort", "https://sonvex-pc.lan:8443", false},
    {"ConfiguredNameWithPort", "https://mic.example:9443", true},
    {"UnconfiguredName", "https://sonvex.test:8443", false},
    {"NotAnOrigin", "192.168.1.20", false},
    {"OtherScheme", "ftp://127.0.0.1", false},
    {"Empty", "", false},
};

class IsAllowedOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(IsAllowedOrigin, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(is_allowed_origin(c.origin, kAllowed, kAdapters), c.allowed);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(All, IsAllowedOrigin, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The first origin is settled as loopback and the second fails to parse as an address, so neither
// result depends on which adapters the machine has.
TEST(IsAllowedOrigin, SystemAdaptersStillAllowLoopbackAndRefuseStrangers) {
  EXPECT_TRUE(is_allowed_origin("https://127.0.0.1:8443", {}));
  EXPECT_FALSE(is_allowed_origin("https://sonvex.test:8443", {}));
}

TEST(IsVisibleHeaderText, AllowsPrintableAsciiAndTabOnly) {
  EXPECT_TRUE(is_visible_header_text("https://127.0.0.1:8443\t"));
  EXPECT_FALSE(is_visible_header_text("https://127.0.0.1\x01"));
  // 0x7f is 127, one past the highest byte allowed.
  EXPECT_FALSE(is_visible_header_text("https://127.0.0.1\x7f"));
  // The accented letter is two UTF-8 bytes, both above 126.
  EXPECT_FALSE(is_visible_header_text("https://h\xc3\xa9.lan"));
}

}  // namespace
}  // namespace sonvex_core::transport::web
