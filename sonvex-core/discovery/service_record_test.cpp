/*
 * Checks the choice of announced names and addresses against fixed adapter and route tables, then
 * what MdnsAnnouncer::build accepts from such records. Two of the tests loop over tables of cases,
 * each row pairing an input with its expected result. The fixtures at the top are shared
 * constants, so the expected addresses do not depend on the machine running the tests.
 */
#include "sonvex-core/discovery/service_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonvex-core/discovery/mdns_announcer.hpp"

namespace sonvex_core::discovery {
namespace {

AdapterAddress entry(std::string name, const char* address) {
  return {std::move(name), ip::make_address(address)};
}

constexpr std::string_view kTitles =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// Zero destination and mask make this row the default route. It has to stay above kOnlyVpnRouted,
// which copies it during start-up in order of definition.
const std::string kDefaultViaTun0 =
    std::string(kTitles) + "tun0\t00000000\t01000A0A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n";

// The link-local fe80::1 stands before fd00::20, so taking the first IPv6 entry blindly would give
// the wrong result.
const LocalAddresses kWifi{{entry("Wi-Fi", "192.168.1.20"), entry("Wi-Fi", "fe80::1"),
                            entry("Wi-Fi", "fd00::20"), entry("docker0", "172.17.0.1")},
                           ""};
const LocalAddresses kWifiIpv4Only{{entry("Wi-Fi", "192.168.1.20")}, ""};
const LocalAddresses kOnlyFiltered{{entry("docker0", "172.17.0.1"), entry("eth0", "fe80::1")}, ""};
const LocalAddresses kOnlyVpnRouted{{entry("tun0", "10.10.0.2")}, kDefaultViaTun0};
const LocalAddresses kNothing{{}, ""};

struct AddressCase {
  const char* bind;
  const LocalAddresses* local;
  const char* want;
};

TEST(AnnouncedAddresses, FollowTheBindAddress) {
  const AddressCase cases[] = {
      {"0.0.0.0", &kWifi, "192.168.1.20,fd00::20"},
      {"0.0.0.0", &kWifiIpv4Only, "192.168.1.20"},
      {"0.0.0.0", &kOnlyFiltered, "127.0.0.1"},
      {"0.0.0.0", &kOnlyVpnRouted, "10.10.0.2"},
      {"[::]", &kWifi, "fd00::20"},
      {"::", &kWifiIpv4Only, "192.168.1.20"},
      {"[::]", &kOnlyVpnRouted, "10.10.0.2"},
      {"[::]", &kNothing, "::1"},
      {"[0:0::0]", &kWifi, "fd00::20"},
      {"192.168.1.20", &kNothing, "192.168.1.20"},
      {"10.0.0.9", &kWifi, "10.0.0.9"},
      {"[fd00::20]", &kNothing, "fd00::20"},
      {"", &kWifi, ""},
      {"studio.lan", &kWifi, "studio.lan"},
      {"[", &kWifi, "["},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announced_addresses(c.bind, *c.local), c.want) << "bind [" << c.bind << "]";
  }
}

TEST(AnnouncedAddresses, HostIpv4SkipsLoopbackThenTakesTheDefaultRoute) {
  EXPECT_EQ(mdns_host_ipv4(kWifi), "192.168.1.20");
  EXPECT_EQ(mdns_host_ipv4(kOnlyVpnRouted), "10.10.0.2");
  EXPECT_EQ(mdns_host_ipv4(kOnlyFiltered), std::nullopt);
}

TEST(DescribeService, NamesTheInstanceAndHostAfterTheMachine) {
  const auto record = describe_service(AUDIO_SERVICE_TYPE, "Studio PC", "0.0.0.0", 8554, kWifi);
  EXPECT_EQ(record, (ServiceRecord{"_sonvex._tcp.local.", "Sonvex (Studio PC)", "Studio-PC.local.",
                                   "192.168.1.20,fd00::20", 8554}));
  EXPECT_EQ(record.full_name(), "Sonvex (Studio PC)._sonvex._tcp.local.");
  EXPECT_EQ(host_name_text("Studio PC"), "Studio PC");
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_EQ(host_name_text("Studio\xFFPC"), "UnknownHost");
}

struct BuildCase {
  ServiceRecord record;
  const char* error;  // nullptr: accepted
};

TEST(MdnsAnnouncerBuild, ChecksWhatTheResponderWouldRefuse) {
  const auto record = [](const char* type, const char* host, const char* addresses) {
    return ServiceRecord{type, "Sonvex (Studio PC)", host, addresses, 8443};
  };
  const BuildCase cases[] = {
      {record("_sonvex-web._tcp.local.", "Studio-PC.local.", "192.168.1.20,fd00::20"), nullptr},
      {record("_sonvex._tcp.local.", "Studio-PC.local.", ""), nullptr},
      {record("_sonvex._tcp.local.", "Studio-PC.local.", "studio.lan"),
       "not an IP address: \"studio.lan\""},
      {record("_sonvex._tcp.local.", "Studio-PC.local.", "192.168.1.20,"),
       "not an IP address: \"\""},
      {record("_sonvex._tcp.local.", "Studio-PC.local.", "1.2.3.4,,5.6.7.8"),
       "not an IP address: \"\""},
      {record("sonvex.local.", "Studio-PC.local.", ""),
       "not an mDNS service type: \"sonvex.local.\""},
      {record("_sonvex._tcp.", "Studio-PC.local.", ""),
       "not an mDNS service type: \"_sonvex._tcp.\""},
      {record("_sonvex._tcp.local.", ".local.", ""), "not an mDNS host name: \".local.\""},
  };
  for (const auto& c : cases) {
    const auto built = MdnsAnnouncer::build(c.record);
    if (!c.error) {
      // The message is evaluated only on failure, so built.error() is not called on a successful
      // result.
      EXPECT_TRUE(built) << c.record.service_type << " " << c.record.addresses << ": "
                         << built.error();
    } else {
      ASSERT_FALSE(built) << c.record.service_type << " " << c.record.addresses;
      EXPECT_EQ(built.error(), c.error);
    }
  }
  // Relies on the first row staying the accepted web record. Type, domain and host come out
  // without a final dot, while full_name keeps it.
  const auto web = MdnsAnnouncer::build(cases[0].record);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->type, "_sonvex-web._tcp");
  EXPECT_EQ(web->domain, "local");
  EXPECT_EQ(web->host, "Studio-PC.local");
  EXPECT_EQ(web->full_name, "Sonvex (Studio PC)._sonvex-web._tcp.local.");
  EXPECT_EQ(web->addresses,
            (std::vector{ip::make_address("192.168.1.20"), ip::make_address("fd00::20")}));
}

}  // namespace
}  // namespace sonvex_core::discovery
