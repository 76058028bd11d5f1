/*
 * Checks the ranking and filtering rules in two ways. Table-driven tests feed hand-made adapter
 * lists to the overloads that take them, so their results do not depend on the machine. One last
 * test exercises the real enumeration: a forked child moves into a network namespace of its own,
 * builds known interfaces there and sends a text report through a pipe, which the parent compares
 * with the expected text. That test is skipped where it lacks root, the ip tool or permission for
 * a namespace.
 */
#include "sonvex-core/discovery/network_interfaces.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sonvex-core/discovery/host_address.hpp"
#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::discovery {

// Found by argument lookup, so it sits beside the type's namespace, not in the
// anonymous one.
void PrintTo(const NetworkInterface& i, std::ostream* os) {
  *os << i.ip << " (" << i.interface_name << ")";
}

namespace {

constexpr std::string_view kFallbackLine =
    "query_network_interfaces: no bindable IPv4/IPv6 addresses found (virtual/VPN interfaces and "
    "link-local fe80:: IPv6 are excluded); falling back to 127.0.0.1";

AdapterAddress entry(std::string name, const char* address) {
  return {std::move(name), ip::make_address(address)};
}

struct ScoreCase {
  const char* address;
  int want;
};

TEST(AddressScore, RanksPrivateRangesByPrefix) {
  // Covers both edges of 172.16 to 172.31, second fields that are empty, not numeric or too large
  // for the parser, and near misses such as 198.19. and 100.64., which score 0.
  const ScoreCase cases[] = {
      {"192.168.1.20", 100}, {"172.15.0.1", 0},
      {"172.16.0.1", 80},    {"172.31.255.254", 80},
      {"172.32.0.1", 0},     {"172..1", 0},
      {"172.x.0.1", 0},      {"10.0.0.5", 50},
      {"198.18.0.1", -10},   {"198.19.0.1", 0},
      {"169.254.10.1", -20}, {"100.64.0.2", 0},
      {"8.8.8.8", 0},        {"172.99999999999999999999.0.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(address_score(c.address), c.want) << c.address;
}

TEST(Ipv6Score, PrefersUniqueLocalOverGlobal) {
  // 3ffe::1 sits near the upper end of 2000::/3 and 4000::1 just past it. fec0::1 scores 0 but is
  // not excluded from the ranking.
  const ScoreCase cases[] = {
      {"fd00::5", 100}, {"fc00::1", 100}, {"2001:db8::5", 60}, {"3ffe::1", 60},
      {"4000::1", 0},   {"fec0::1", 0},   {"::1.2.3.4", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ipv6_score(ip::make_address_v6(c.address)), c.want) << c.address;
}

struct NameCase {
  const char* name;
  bool passes;
};

TEST(KeywordFilter, RejectsVirtualAdaptersInAnyLetterCase) {
  const NameCase cases[] = {
      {"Wi-Fi", true},
      {"Ethernet", true},
      {"eth0", true},
      {"wlp2s0", true},
      {"vEthernet (WSL)", false},
      {"VETHERNET (DEFAULT SWITCH)", false},
      {"VirtualBox Host-Only Network", false},
      {"Hyper-V Virtual Ethernet Adapter", false},
      {"Tailscale", false},
      {"virbr0", false},
      {"br-1a2b3c4d5e6f", false},
      {"vmnet8", false},
      {"vboxnet0", false},
      {"lxcbr0", false},
      {"lxdbr0", false},
      {"tun0", false},
      {"wg0", false},
      {"ztks5abcde", false},
      {"VIRBR0", false},
      {"BR-1A2B", false},
      {"VMNET1", false},
      {"VBOXNET0", false},
      {"LXCBR0", false},
      {"LXDBR0", false},
      {"TUN0", false},
      {"WG0", false},
      {"ZT0", false},
      {"DOC\u212AER0", false},  // KELVIN SIGN lower-cases to k
      {"V\u0130RTUAL", true},   // İ lower-cases to i and a combining dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_keyword_filter(c.name, VIRTUAL_ADAPTER_KEYWORDS), c.passes) << c.name;
  }
  EXPECT_TRUE(passes_keyword_filter("docker0", {}));
}

TEST(AdapterDisplayName, ReplacesEachInvalidSequence) {
  // The number of replacement characters matters as much as their place: a truncated sequence
  // gives one, whereas each byte of an overlong, surrogate or out-of-range sequence gives its own.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"eth0", "eth0"},
      {"Wi-Fi \xC3\xA9", "Wi-Fi \xC3\xA9"},
      {"sv\xFFw0", "sv\uFFFDw0"},
      {"a\xC3", "a\uFFFD"},
      {"\xE2\x82x", "\uFFFDx"},                          // truncated sequence: one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate is no character
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(adapter_display_name(raw), want) << raw;
}

struct QueryCase {
  const char* name;
  std::vector<AdapterAddress> adapters;
  std::vector<NetworkInterface> want;
};

// Lets the test framework print the case name; without it a failing case would be shown as raw
// bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

// Defined before the cases that copy it, because objects in one source file are initialised in
// order of definition.
const std::vector<NetworkInterface> kFallback = {{"127.0.0.1", "Local"}};

const QueryCase kQueryCases[] = {
    {"WifiBeforeEthernet",
     {entry("Ethernet", "10.0.0.5"), entry("Wi-Fi", "192.168.1.20")},
     {{"192.168.1.20", "Wi-Fi"}, {"10.0.0.5", "Ethernet"}}},
    {"ScoreThenTextThenName",
     {entry("eth0", "169.254.10.1"), entry("eth0", "198.18.0.1"), entry("eth0", "198.19.0.1"),
      entry("b", "10.0.0.5"), entry("a", "10.0.0.5"), entry("eth0", "100.64.0.2"),
      entry("eth0", "192.168.1.9"), entry("eth0", "192.168.1.10"), entry("eth0", "172.31.0.1")},
     {{"192.168.1.10", "eth0"},
      {"192.168.1.9", "eth0"},
      {"172.31.0.1", "eth0"},
      {"10.0.0.5", "a"},
      {"10.0.0.5", "b"},
      {"100.64.0.2", "eth0"},
      {"198.19.0.1", "eth0"},
      {"198.18.0.1", "eth0"},
      {"169.254.10.1", "eth0"}}},
    {"VirtualAdaptersAndLoopbackDropped",
     {entry("lo", "127.0.0.1"), entry("lo", "127.0.1.1"),
      entry("vEthernet (Default Switch)", "172.20.0.1"),
      entry("VETHERNET (DEFAULT SWITCH)", "172.20.0.2"), entry("docker0", "172.17.0.1"),
      entry("WG0", "10.8.0.2"), entry("virbr0", "192.168.122.1"), entry("wlan0", "192.168.1.20")},
     {{"192.168.1.20", "wlan0"}}},
    {"Ipv6AfterEveryIpv4UniqueLocalFirst",
     {entry("eth0", "2001:db8::5"), entry("eth0", "3ffe::1"), entry("eth0", "fd00::5"),
      entry("eth0", "fe80::1"), entry("eth0", "::1"), entry("eth0", "::"),
      entry("eth0", "::ffff:192.168.1.2"), entry("eth0", "ff02::1"), entry("docker0", "fd00::9"),
      entry("eth0", "169.254.1.1"), entry("eth0", "fec0::1")},
     {{"169.254.1.1", "eth0"},
      {"fd00::5", "eth0"},
      {"2001:db8::5", "eth0"},
      {"3ffe::1", "eth0"},
      {"fec0::1", "eth0"}}},
    {"OnlyTailscaleFallsBack",
     {entry("lo", "127.0.0.1"), entry("lo", "::1"), entry("Tailscale", "100.64.0.2"),
      entry("tailscale0", "fd7a:115c:a1e0::1")},
     kFallback},
    {"NoAdaptersFallsBack", {}, kFallback},
};

class QueryNetworkInterfaces : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryNetworkInterfaces, RanksReachableAddresses) {
  // The capture has to exist before the query, or the fallback line would be missed.
  sonvex_log::ScopedCapture capture;
  EXPECT_EQ(query_network_interfaces(GetParam().adapters), GetParam().want);
  const auto lines = capture.matching(kFallbackLine);
  if (GetParam().want == kFallback) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, kFallbackLine);
    EXPECT_EQ(lines[0].level, sonvex_log::Level::Info);
    EXPECT_EQ(lines[0].target, "sonvex_core::discovery");
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// Case names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, QueryNetworkInterfaces, ::testing::ValuesIn(kQueryCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(LocalIpv4Addresses, KeepsVirtualAdaptersButNoLoopbackLinkLocalOrBenchmarkRange) {
  const std::vector<AdapterAddress> adapters = {
      entry("lo", "127.0.0.1"),       entry("docker0", "172.17.0.1"),
      entry("eth0", "169.254.3.4"),   entry("eth0", "198.18.0.1"),
      entry("eth0", "198.19.0.1"),    entry("eth0", "fd00::5"),
      entry("Wi-Fi", "192.168.1.20"), entry("Tailscale", "100.64.0.2"),
      entry("eth0", "198.20.0.1"),    entry("Wi-Fi 2", "192.168.1.20"),
      entry("eth0", "169.253.0.1"),
  };
  std::vector<std::string> got;
  for (const auto& a : local_ipv4_addresses(adapters)) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"172.17.0.1", "192.168.1.20", "100.64.0.2", "198.20.0.1",
                                           "192.168.1.20", "169.253.0.1"}));
  EXPECT_TRUE(local_ipv4_addresses({}).empty());
}

TEST(RankedIpv6Addresses, FiltersByKeywordsOnlyWhenGiven) {
  // fd00::9 is on docker0 and wg0: score and text tie, so the name decides. With the keywords both
  // go, leaving the global address.
  const std::vector<AdapterAddress> adapters = {
      entry("eth0", "2001:db8::5"), entry("docker0", "fd00::9"), entry("eth0", "fe80::1"),
      entry("wg0", "fd00::9"), entry("eth0", "192.168.1.20")};
  using Ranked = std::vector<std::pair<ip::address_v6, std::string>>;
  const auto v6 = [](const char* text) { return ip::make_address_v6(text); };
  EXPECT_EQ(
      ranked_ipv6_addresses({}, adapters),
      (Ranked{{v6("fd00::9"), "docker0"}, {v6("fd00::9"), "wg0"}, {v6("2001:db8::5"), "eth0"}}));
  EXPECT_EQ(ranked_ipv6_addresses(VIRTUAL_ADAPTER_KEYWORDS, adapters),
            (Ranked{{v6("2001:db8::5"), "eth0"}}));
  EXPECT_EQ(local_ipv6_addresses(adapters),
            (std::vector{v6("fd00::9"), v6("fd00::9"), v6("2001:db8::5")}));
  EXPECT_EQ(first_ipv6_address({}, adapters), "fd00::9");
  EXPECT_EQ(first_ipv6_address(VIRTUAL_ADAPTER_KEYWORDS, adapters), "2001:db8::5");
  EXPECT_EQ(first_ipv6_address(VIRTUAL_ADAPTER_KEYWORDS, std::vector{adapters[1], adapters[2]}),
            std::nullopt);
}

// In a network namespace of its own, the forked child sets up a veth pair
// (one end named like a container bridge and carrying the default route, the
// other with a byte that is not UTF-8) and reports what the real enumeration
// ranks. The namespace, and the
// pair with it, goes away when the child exits.
std::string report_from_own_namespace(const std::filesystem::path& ip_tool) {
  // Moves the calling process only, which is why this must run in the child: the test process
  // keeps its own network.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("skip cannot create a network namespace: ") + std::strerror(errno);
  }
  // The byte 0xFF never occurs in UTF-8, so the enumeration has to repair this name.
  const std::string wifi = "sv\xFFw0";
  const std::vector<std::vector<std::string>> commands = {
      {"link", "set", "lo", "up"},
      {"link", "add", wifi, "type", "veth", "peer", "name", "docker0"},
      {"addr", "add", "10.77.0.5/24", "dev", wifi},
      {"addr", "add", "192.168.77.2/24", "dev", wifi},
      {"addr", "add", "169.254.77.1/16", "dev", wifi},
      {"-6", "addr", "add", "2001:db8:77::5/64", "dev", wifi, "nodad"},
      {"-6", "addr", "add", "fd00:77::5/64", "dev", wifi, "nodad"},
      {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
      {"-6", "addr", "add", "fd00:77::9/64", "dev", "docker0", "nodad"},
      {"link", "set", wifi, "up"},
      {"link", "set", "docker0", "up"},
      {"route", "add", "default", "dev", "docker0"},
  };
  for (const auto& args : commands) {
    auto run = platform::run_program(ip_tool, args);
    if (!run) return "fail ip: " + fmt::format("{}", run.error());
    if (!run->succeeded()) return "fail ip " + args[0] + " " + args[1] + ": " + run->err;
  }
  std::string report = "ok\n";
  for (const auto& i : query_network_interfaces()) report += i.ip + " " + i.interface_name + "\n";
  report += "--\n";
  std::vector<std::string> v4;
  for (const auto& a : local_ipv4_addresses()) v4.push_back(a.to_string());
  // The wider IPv4 list follows the system's order, which the test does not rely on. The IPv6 list
  // below is already ranked.
  std::ranges::sort(v4);
  for (const auto& a : v4) report += a + "\n";
  report += "--\n";
  for (const auto& a : local_ipv6_addresses()) report += a.to_string() + "\n";
  const auto gateway = default_route_ipv4();
  report += "-- default route " + (gateway ? gateway->to_string() : "none") + "\n";
  return report;
}

TEST(NetworkNamespace, RanksTheRealAdapters) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  const auto ip_tool = platform::find_program("ip");
  if (!ip_tool) GTEST_SKIP() << "ip (iproute2) is not installed";

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0) << std::strerror(errno);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  // The child leaves through _exit so that it does not return into the test framework and run the
  // remaining tests a second time.
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string report = report_from_own_namespace(*ip_tool);
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the rest is sent in further rounds.
    while (written < report.size()) {
      const auto n = ::write(pipe_fds[1], report.data() + written, report.size() - written);
      if (n <= 0) ::_exit(1);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  // Reading ends at 0, which arrives only once each write end is closed, hence the close above.
  // Draining the pipe before waiting for the child also keeps a long report from blocking it in
  // write.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // A skip is an orderly exit of the child, so the status check above has passed; 5 is the length
  // of the prefix.
  if (report.starts_with("skip ")) GTEST_SKIP() << report.substr(5);
  ASSERT_TRUE(report.starts_with("ok\n")) << report;
  const std::string wifi = "sv\uFFFDw0";
  EXPECT_EQ(report.substr(3),
            "192.168.77.2 " + wifi + "\n" +   //
                "10.77.0.5 " + wifi + "\n" +  //
                "169.254.77.1 " + wifi + "\n" + "fd00:77::5 " + wifi + "\n" + "2001:db8:77::5 " +
                wifi + "\n" +
                "--\n10.77.0.5\n172.17.0.1\n192.168.77.2\n"
                "--\nfd00:77::5\nfd00:77::9\n2001:db8:77::5\n"
                "-- default route 172.17.0.1\n");
}

}  // namespace
}  // namespace sonvex_core::discovery
