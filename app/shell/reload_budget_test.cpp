#include "app/shell/reload_budget.hpp"

#include <gtest/gtest.h>

namespace sonvex::shell {
namespace {

using std::chrono::seconds;

TEST(ReloadBudget, RefusesBeyondItsCountWithinTheSpanAndRecoversAsTheSpanMoves) {
  ReloadBudget budget(3, seconds(60));
  const auto t0 = ReloadBudget::Clock::time_point{} + seconds(1000);
  struct Step {
    int at;  // seconds after t0
    bool fits;
  };
  const Step steps[] = {
      {0, true},   {1, true},   {2, true},   {3, false},  // three within a minute, a fourth not
      {59, false},                                        // the first is still within the span
      {60, true},                                         // the first left it
      {61, true},  {62, true},  {63, false},              // and then the second and third
      {300, true}, {300, true}, {300, true}, {300, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(budget.take(t0 + seconds(step.at)), step.fits) << "at " << step.at << " s";
  }
}

}  // namespace
}  // namespace sonvex::shell
