#include "sonvex-core/transport/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace sonvex_core::transport {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// The time the places see; a test moves it on by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Admission::Clock clock() {
    return [this] { return now; };
  }
};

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
    FakeClock time;
    Admission admission(4, 3, {}, time.clock());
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
    time.now += AdmissionTimes{}.protect_for;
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
  FakeClock time;
  Admission admission(3, 3, {}, time.clock());
  int cancelled = 0;
  auto evict = [&] { ++cancelled; };
  std::vector<Admission::Place> held;
  for (int i = 0; i < 3; ++i) held.push_back(*admission.try_admit(make_address("10.0.0.1"), evict));
  time.now += 1s;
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

TEST(Admission, YoungPlacesAndSourcesWhosePlaceWasTakenStay) {
  const AdmissionTimes times{1000ms, 10000ms};
  struct Row {
    const char* name;
    // A place of 10.0.0.1 (proven or not) and one of 10.0.0.2 are admitted at 0, then a third
    // from 10.0.0.3 takes the first one's place at `first_taken`, then 10.0.0.1 comes back at
    // `back` and takes what it can.
    bool proven;
    std::chrono::milliseconds first_taken;
    std::chrono::milliseconds back;
    const char* outcome_of_first;
    const char* outcome_of_back;
  };
  const Row rows[] = {
      {"a place younger than the protection stays", false, 999ms, 2000ms, "full", "-"},
      {"a place as old as the protection is taken", false, 1000ms, 1001ms, "admitted", "full"},
      {"its source takes none while barred", false, 1000ms, 10999ms, "admitted", "full"},
      {"and takes again once the bar has passed", false, 1000ms, 11000ms, "admitted", "admitted"},
      {"a proven place bars nobody", true, 1000ms, 1001ms, "admitted", "admitted"},
  };
  for (const auto& row : rows) {
    FakeClock time;
    Admission admission(2, 2, times, time.clock());
    auto first = admission.try_admit(make_address("10.0.0.1"), [] {});
    auto second = admission.try_admit(make_address("10.0.0.2"), [] {});
    ASSERT_TRUE(first && second) << row.name;
    if (row.proven) first->prove();
    time.now += row.first_taken;
    auto third = admission.try_admit(make_address("10.0.0.3"), [] {});
    EXPECT_EQ(third ? "admitted" : "full", std::string(row.outcome_of_first)) << row.name;
    if (!third) continue;
    time.now += row.back - row.first_taken;
    // The place of 10.0.0.2 is old enough whenever 10.0.0.1 comes back.
    auto back = admission.try_admit(make_address("10.0.0.1"), [] {});
    EXPECT_EQ(back ? "admitted" : "full", std::string(row.outcome_of_back)) << row.name;
  }
}

TEST(Admission, ASourceWhoseSetUpFailedOrThatKnocksAgainAtOnceIsKeptOut) {
  FakeClock time;
  const AdmissionTimes times{1000ms, 10000ms};
  Admission admission(2, 2, times, time.clock());
  auto admit = [&](const char* address) {
    return admission.try_admit(make_address(address), [] {});
  };
  auto quick = admit("10.0.0.1");  // ends before its protected time is up: no bar
  auto slow = admit("10.0.0.2");   // times out
  time.now += 999ms;
  quick->release();
  time.now += 1ms;
  slow->release();
  EXPECT_TRUE(admit("10.0.0.1"));
  EXPECT_FALSE(admit("10.0.0.2")) << "a free place, but the source is barred";
  EXPECT_TRUE(admission.try_admit(make_address("10.0.0.2"))) << "a place that takes no part";
  EXPECT_EQ(admission.in_use(), 0u);  // each place above went back as it ended

  // Full of young places: the refused source stays out while it knocks again within a
  // second of each refusal, and is a newcomer again after one.
  auto a = admit("10.0.0.3");
  auto b = admit("10.0.0.4");
  ASSERT_TRUE(a && b);
  time.now += 500ms;
  EXPECT_FALSE(admit("10.0.0.5"));
  time.now += 900ms;  // the places are old enough now
  EXPECT_FALSE(admit("10.0.0.5"));
  time.now += 1000ms;
  EXPECT_TRUE(admit("10.0.0.5"));
  // The bridges' addresses are never barred.
  for (const char* bridge : {"127.0.0.1", "::1"}) {
    auto held = admit(bridge);
    ASSERT_TRUE(held) << bridge;
    time.now += 2s;
    held->release();
    EXPECT_TRUE(admit(bridge)) << bridge;
  }
}

// Many addresses, each holding one idle connection and reopening it the moment it is
// closed, and a phone that needs 100 ms from its admission to the end of its set-up
// (a 50 ms Wi-Fi round trip): the phone is admitted and keeps its place every time it
// comes. Time is simulated in steps of a millisecond.
TEST(Admission, AnAttackFromManyAddressesDoesNotShutASlowPhoneOut) {
  for (const std::size_t addresses : {64, 100, 256}) {
    FakeClock time;
    Admission admission(64, 8, {}, time.clock());
    struct Attacker {
      std::string address;
      std::optional<Admission::Place> place;
      std::chrono::steady_clock::time_point since;
      std::shared_ptr<bool> evicted;
    };
    std::vector<Attacker> attackers(addresses);
    for (std::size_t i = 0; i < addresses; ++i) {
      attackers[i].address = fmt::format("10.1.{}.{}", i / 200, i % 200 + 1);
    }
    const auto greeting_deadline = 5s;
    int arrived = 0;
    int streamed = 0;
    std::optional<Admission::Place> phone;
    auto phone_evicted = std::make_shared<bool>(false);
    std::chrono::steady_clock::time_point phone_since;
    for (int ms = 0; ms < 20'000; ++ms) {
      time.now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
      for (auto& a : attackers) {
        if (a.place && (*a.evicted || time.now - a.since >= greeting_deadline)) a.place.reset();
        if (a.place) continue;
        a.evicted = std::make_shared<bool>(false);
        auto place =
            admission.try_admit(make_address(a.address), [flag = a.evicted] { *flag = true; });
        if (place) {
          a.place = std::move(*place);
          a.since = time.now;
        }
      }
      // A phone comes every 250 ms once the attack is under way, and settles 100 ms
      // after its admission unless it was taken before.
      if (phone && (*phone_evicted || time.now - phone_since >= 100ms)) {
        if (!*phone_evicted) ++streamed;
        phone.reset();
      }
      if (!phone && ms >= 2000 && ms % 250 == 0) {
        ++arrived;
        *phone_evicted = false;
        auto place =
            admission.try_admit(make_address("10.2.0.1"), [flag = phone_evicted] { *flag = true; });
        if (place) {
          phone = std::move(*place);
          phone_since = time.now;
        }
      }
    }
    EXPECT_GT(arrived, 0);
    EXPECT_EQ(streamed, arrived) << addresses << " addresses";
  }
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
