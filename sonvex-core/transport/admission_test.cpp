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

TEST(Admission, ANewcomerTakesTheOldestPendingPlaceOfTheHeaviestSource) {
  struct Row {
    const char* name;
    std::vector<const char*> held;  // in order of admission; "!" ahead: settled
    const char* newcomer;
    const char* outcome;
    int evicted;  // index into held, or -1
  };
  const Row rows[] = {
      {"heaviest source, oldest place",
       {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.2"},
       "10.0.0.3",
       "admitted",
       1},
      {"ties go to the oldest place",
       {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
       "10.0.0.3",
       "admitted",
       0},
      {"settled places stay",
       {"!10.0.0.1", "!10.0.0.1", "10.0.0.1", "10.0.0.2"},
       "10.0.0.3",
       "admitted",
       2},
      {"a heavier source with only settled places is passed over",
       {"!10.0.0.1", "!10.0.0.1", "!10.0.0.1", "10.0.0.2"},
       "10.0.0.3",
       "admitted",
       3},
      {"not from an equal source",
       {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"},
       "10.0.0.2",
       "full",
       -1},
      {"not its own places",
       {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
       "10.0.0.1",
       "full",
       -1},
      {"not from a lighter source by a heavier one",
       {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"},
       "10.0.0.2",
       "full",
       -1},
      {"one each: a new source still holds fewer",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       "10.0.0.5",
       "admitted",
       0},
      {"one each: not from a source that holds one",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       "10.0.0.4",
       "full",
       -1},
      {"only settled places",
       {"!10.0.0.1", "!10.0.0.1", "!10.0.0.1", "!10.0.0.2"},
       "10.0.0.3",
       "full",
       -1},
  };
  for (const auto& row : rows) {
    Admission admission(4, 3);
    std::vector<Admission::Place> held;
    std::vector<int> cancelled;
    for (const char* entry : row.held) {
      const bool settled = entry[0] == '!';
      const int index = static_cast<int>(held.size());
      auto place = admission.try_admit(make_address(settled ? entry + 1 : entry),
                                       [&cancelled, index] { cancelled.push_back(index); });
      ASSERT_TRUE(place) << row.name;
      if (settled) place->settle();
      held.push_back(std::move(*place));
    }
    auto place = admission.try_admit(make_address(row.newcomer), [] {});
    EXPECT_EQ(place ? "admitted" : "full", std::string(row.outcome)) << row.name;
    EXPECT_EQ(cancelled, row.evicted < 0 ? std::vector<int>{} : std::vector<int>{row.evicted})
        << row.name;
    EXPECT_EQ(admission.in_use(), 4u) << row.name;
    // The evicted place is free already: its own end gives back nothing more.
    if (row.evicted >= 0) held[static_cast<std::size_t>(row.evicted)].release();
    EXPECT_EQ(admission.in_use(), 4u) << row.name;
    held.clear();
    EXPECT_EQ(admission.in_use(), place ? 1u : 0u) << row.name;
  }
}

TEST(Admission, AnEvictedPlaceFreesItsSourceAndTheTotal) {
  Admission admission(3, 3);
  int cancelled = 0;
  auto evict = [&] { ++cancelled; };
  std::vector<Admission::Place> held;
  for (int i = 0; i < 3; ++i) held.push_back(*admission.try_admit(make_address("10.0.0.1"), evict));
  // Each newcomer from a lighter source takes one place, until the sources are even.
  auto a = admission.try_admit(make_address("10.0.0.2"), evict);
  ASSERT_TRUE(a);
  EXPECT_EQ(cancelled, 1);
  auto b = admission.try_admit(make_address("10.0.0.2"));  // 1 < 2: one more
  ASSERT_TRUE(b);
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(admission.try_admit(make_address("10.0.0.2")));  // 2 > 1: nothing
  EXPECT_EQ(cancelled, 2);
  // The evicted places went back once: the survivor and the newcomers' own ends free
  // exactly the three places.
  held.clear();
  EXPECT_EQ(admission.in_use(), 2u);
  a->release();
  b->release();
  EXPECT_EQ(admission.in_use(), 0u);
  for (int i = 0; i < 3; ++i) held.push_back(*admission.try_admit(make_address("10.0.0.1")));
  EXPECT_EQ(admission.in_use(), 3u);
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
