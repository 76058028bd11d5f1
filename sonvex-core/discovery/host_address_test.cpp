/*
 * Feeds hand-written routing tables and a fixed adapter list to the parser, so the route cases do
 * not depend on the machine's network. The host name test does ask the running system and compares
 * two ways of reading it.
 */
#include "sonvex-core/discovery/host_address.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace sonvex_core::discovery {
namespace {

constexpr std::string_view kTitles =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteCase {
  const char* name;
  std::string rows;
  const char* want;  // nullptr: none
};

// Found by GoogleTest through argument-dependent lookup, so a failure prints the case's name.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// In the second case wg0 has only an IPv6 address, so its route is passed over. eth0 then wins
// over tun0 although its metric is 100 against 50: table order decides, not the metric.
const RouteCase kRouteCases[] = {
    {"DefaultRouteOnVpn",
     "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
     "tun0\t00000000\t01000A0A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
     "10.10.0.2"},
    {"FirstRouteWhoseInterfaceHasIpv4",
     "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
     "tun0\t00000000\t01000A0A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
     "192.168.1.20"},
    {"NoDefaultRoute", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", nullptr},
    {"UnreadableLinesSkipped",
     "garbage\n\neth9\n"
     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
     "192.168.1.20"},
    {"InterfaceNameNotUtf8", "sv\xFFw0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
     "172.17.0.1"},
};

class DefaultRouteIpv4 : public ::testing::TestWithParam<RouteCase> {};

TEST_P(DefaultRouteIpv4, TakesTheFirstIpv4OfTheRoutesInterface) {
  const std::vector<AdapterAddress> adapters = {
      {"wg0", ip::make_address("fd00::1")},       {"eth0", ip::make_address("fd00::20")},
      {"eth0", ip::make_address("192.168.1.20")}, {"eth0", ip::make_address("192.168.1.21")},
      {"tun0", ip::make_address("10.10.0.2")},    {"sv\uFFFDw0", ip::make_address("172.17.0.1")},
  };
  const auto got = default_route_ipv4(std::string(kTitles) + GetParam().rows, adapters);
  if (GetParam().want == nullptr) {
    EXPECT_EQ(got, std::nullopt);
  } else {
    EXPECT_EQ(got, ip::make_address_v4(GetParam().want));
  }
}

// The case names become test name suffixes, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(All, DefaultRouteIpv4, ::testing::ValuesIn(kRouteCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PhysicalHostName, IsTheKernelsHostName) {
  std::ifstream file("/proc/sys/kernel/hostname");
  std::string want;
  if (!std::getline(file, want)) GTEST_SKIP() << "no /proc/sys/kernel/hostname";
  const auto got = physical_host_name();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace sonvex_core::discovery
