/*
 * Runs the throttle on given times instead of the real clock, so the results do not depend on how
 * fast the test runs.
 */
#include "sonvex-log/throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonvex_log {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::size_t burst;
  std::vector<int> at_ms;  // when each line comes
  // what pass() answers for each: -1 held back, else the count it reports
  std::vector<int> want;
};

// In the first case the line at 0 spends the full credit, and those at 1, 500 and 999 ms are held.
// At 1000 the credit is whole again, so the line passes and reports 3. The line at 1001 is held;
// by 2500 the credit would be 1500 ms but is capped at 1000, and the line reports 1.
const Case kCases[] = {
    {"OnePerSecond", 1, {0, 1, 500, 999, 1000, 1001, 2500}, {0, -1, -1, -1, 3, -1, 1}},
    {"BurstThenOnePerSecond", 3, {0, 0, 0, 0, 0, 1000, 1000}, {0, 0, 0, -1, -1, 2, -1}},
    {"ABurstRefillsOverTime", 2, {0, 0, 0, 2000, 2000, 2000}, {0, 0, -1, 1, 0, -1}},
};

class ThrottleTable : public ::testing::TestWithParam<Case> {};

TEST_P(ThrottleTable, PassesTheBudgetAndCountsTheRest) {
  const auto& c = GetParam();
  Throttle throttle(c.burst, 1s);
  const auto start = Throttle::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < c.at_ms.size(); ++i) {
    auto got = throttle.pass(start + std::chrono::milliseconds(c.at_ms[i]));
    EXPECT_EQ(got ? int(*got) : -1, c.want[i]) << "line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(All, ThrottleTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Throttle, NamesWhatWasHeldBack) {
  EXPECT_EQ(held_back(0), "");
  EXPECT_EQ(held_back(37), " (37 more not logged)");
}

}  // namespace
}  // namespace sonvex_log
