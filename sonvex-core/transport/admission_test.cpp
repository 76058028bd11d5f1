#include "sonvex-core/transport/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvex_core::transport {
namespace {

using boost::asio::ip::make_address;

TEST(Admission, SourcesAreAddressesAndIpv6Networks) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"192.168.1.5", "::ffff:192.168.1.5", true},  // mapped counts as the IPv4 address
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:1:2:3", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
      {"0.0.0.1", "::1", false},  // the same bits, not the same family
  };
  for (const auto& row : rows) {
    EXPECT_EQ(source_of(make_address(row.a)) == source_of(make_address(row.b)), row.same)
        << row.a << " / " << row.b;
  }
}

TEST(Admission, LimitsEachSourceAndTheTotal) {
  Admission admission(5, 2);
  std::vector<Admission::Place> held;
  auto admit = [&](const char* address) -> std::string {
    auto place = admission.try_admit(make_address(address));
    if (!place) return place.error() == Admission::Refusal::Full ? "full" : "source full";
    held.push_back(std::move(*place));
    return "admitted";
  };
  EXPECT_EQ(admit("10.0.0.1"), "admitted");
  EXPECT_EQ(admit("10.0.0.1"), "admitted");
  EXPECT_EQ(admit("10.0.0.1"), "source full");
  EXPECT_EQ(admit("::ffff:10.0.0.1"), "source full");
  EXPECT_EQ(admit("fd00::1"), "admitted");
  EXPECT_EQ(admit("fd00::2"), "admitted");
  EXPECT_EQ(admit("fd00::3"), "source full");  // one /64
  EXPECT_EQ(admit("10.0.0.2"), "admitted");
  EXPECT_EQ(admit("10.0.0.3"), "full");
  EXPECT_EQ(admission.in_use(), 5u);

  held.erase(held.begin());  // a place of 10.0.0.1 comes back
  EXPECT_EQ(admission.in_use(), 4u);
  EXPECT_EQ(admit("10.0.0.3"), "admitted");
  EXPECT_EQ(admit("10.0.0.1"), "full");
  held.clear();
  EXPECT_EQ(admission.in_use(), 0u);
  EXPECT_EQ(admit("10.0.0.1"), "admitted");
  EXPECT_EQ(admit("10.0.0.1"), "admitted");
}

TEST(Admission, APlaceOutlivesItsAdmission) {
  Admission::Place kept;
  {
    Admission admission(1, 1);
    kept = std::move(*admission.try_admit(make_address("10.0.0.1")));
  }
  EXPECT_TRUE(kept);
  kept.release();
  EXPECT_FALSE(kept);
}

}  // namespace
}  // namespace sonvex_core::transport
