/*
 * Checks the address text with a table, the bind functions with real loopback and any-address
 * sockets, and the hints with hand-made error codes. Binding is synchronous, so the io_context
 * only supplies an executor and is never run. Successful binds ask for port 0 and let the system
 * choose, which keeps parallel runs from colliding. The machine needs working IPv6 and a
 * resolvable "localhost", or the assertions fail.
 */
#include "sonvex-core/transport/net_bind.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <string>

namespace sonvex_core::transport::net_bind {
namespace {

struct AddrCase {
  const char* name;
  const char* host;
  const char* want;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const AddrCase& c, std::ostream* os) { *os << c.name; }

// The last two rows hold the bracket rule in place: brackets around text without a colon are kept,
// and a single "[" is not taken for a pair.
const AddrCase kAddrCases[] = {
    {"Ipv4Any", "0.0.0.0", "0.0.0.0:8554"},     {"Ipv6Any", "::", "[::]:8554"},
    {"BracketedIpv6", "[::1]", "[::1]:8554"},   {"HostName", "phone.local", "phone.local:8554"},
    {"BracketedName", "[name]", "[name]:8554"}, {"LoneBracket", "[", "[:8554"},
};

class FormatAddr : public ::testing::TestWithParam<AddrCase> {};

TEST_P(FormatAddr, BracketsIpv6Once) {
  EXPECT_EQ(format_addr(GetParam().host, 8554), GetParam().want);
}

// Case names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, FormatAddr, ::testing::ValuesIn(kAddrCases),
                         [](const auto& i) { return std::string(i.param.name); });

class NetBind : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  // Initialised from io_, so it has to be declared after it.
  boost::asio::any_io_executor ex_ = io_.get_executor();
};

TEST_F(NetBind, TcpBindsLiteralsAndNamesAndRefusesATakenPort) {
  auto v4 = bind_tcp(ex_, "127.0.0.1", 0);
  ASSERT_TRUE(v4) << v4.error().message;
  const auto port = v4->local_endpoint().port();
  EXPECT_NE(port, 0);

  // v4 is still alive and listening, so the port is really held. This also shows that the
  // address-reuse option does not let a second live listener in.
  auto taken = bind_tcp(ex_, "127.0.0.1", port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, std::errc::address_in_use);
  EXPECT_EQ(ipv6_bind_hint(taken.error()),
            " (another socket already occupies this port on the IPv6 side)");

  auto v6 = bind_tcp(ex_, "::1", 0);
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_TRUE(v6->local_endpoint().address().is_v6());

  auto named = bind_tcp(ex_, "localhost", 0);
  ASSERT_TRUE(named) << named.error().message;
  // Accepts either family, since the order in which "localhost" resolves depends on the system.
  EXPECT_TRUE(named->local_endpoint().address().is_loopback());
}

TEST_F(NetBind, Ipv6AnyIsDualStackWhileTheCompanionIsIpv6Only) {
  auto dual = bind_tcp(ex_, "::", 0);
  ASSERT_TRUE(dual) << dual.error().message;
  boost::asio::ip::v6_only only;
  dual->get_option(only);
  EXPECT_FALSE(only.value());

  // Port 0 again gives this listener a port of its own, so it does not conflict with the
  // dual-stack one still open above.
  auto companion = bind_ipv6_any_listener(ex_, 0);
  ASSERT_TRUE(companion) << companion.error().message;
  companion->get_option(only);
  EXPECT_TRUE(only.value());

  auto udp_companion = bind_ipv6_any_udp(ex_, 0);
  ASSERT_TRUE(udp_companion) << udp_companion.error().message;
  udp_companion->get_option(only);
  EXPECT_TRUE(only.value());
}

TEST_F(NetBind, UdpTakesOnlyAddressLiterals) {
  auto bound = bind_udp(ex_, "127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().message;
  boost::asio::socket_base::receive_buffer_size size;
  bound->get_option(size);
  // Only checks for a positive size, because the system may grant something other than the
  // requested 2 MiB.
  EXPECT_GT(size.value(), 0);

  // Port 9 is never touched: the name is refused before a socket is opened.
  auto named = bind_udp(ex_, "localhost", 9);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message,
            "invalid bind address 'localhost:9': invalid socket address syntax");

  auto taken = bind_udp(ex_, "127.0.0.1", bound->local_endpoint().port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, std::errc::address_in_use);
}

TEST(Ipv6BindHint, NamesTheLikelyCause) {
  auto os = [](int code) { return BindError::from(std::error_code(code, std::system_category())); };
  EXPECT_EQ(ipv6_bind_hint(os(EAFNOSUPPORT)),
            " (the system has no usable IPv6 stack; IPv6 is likely disabled)");
  EXPECT_TRUE(ipv6_bind_hint(os(EACCES)).starts_with(" (on Windows this is usually"));
  // A code that none of the branches knows gives an empty hint, so nothing is appended to the
  // warning.
  EXPECT_EQ(ipv6_bind_hint(os(ECONNRESET)), "");
}

}  // namespace
}  // namespace sonvex_core::transport::net_bind
