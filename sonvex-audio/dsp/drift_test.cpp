#include "sonvex-audio/dsp/drift.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonvex_audio::dsp {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct Step {
  double queued_ms;
  DriftAction want;
};

struct DriftCase {
  const char* name;
  std::size_t samples;
  std::size_t channels;
  std::vector<Step> steps;
};

const DriftCase kDriftCases[] = {
    {"short_queue_stretches_three_blocks",
     480,
     1,
     {{10, DriftAction::Stretch},
      {10, DriftAction::Stretch},
      {10, DriftAction::Stretch},
      {10, DriftAction::Keep},
      {10, DriftAction::Keep},
      {400, DriftAction::Shorten}}},
    {"long_queue_shortens_three_blocks",
     960,
     2,
     {{301, DriftAction::Shorten},
      {301, DriftAction::Shorten},
      {301, DriftAction::Shorten},
      {301, DriftAction::Keep},
      {14.9, DriftAction::Stretch}}},
    {"band_resets_the_streak",
     480,
     1,
     {{10, DriftAction::Stretch},
      {10, DriftAction::Stretch},
      {10, DriftAction::Stretch},
      {15, DriftAction::Keep},
      {10, DriftAction::Stretch}}},
    {"nan_resets_the_streak",
     480,
     1,
     {{400, DriftAction::Shorten},
      {400, DriftAction::Shorten},
      {400, DriftAction::Shorten},
      {kNan, DriftAction::Keep},
      {400, DriftAction::Shorten}}},
    {"band_edges_are_inside", 480, 1, {{15.0, DriftAction::Keep}, {300.0, DriftAction::Keep}}},
    {"too_short_to_shorten", 4, 2, {{400, DriftAction::Keep}, {10, DriftAction::Stretch}}},
};

TEST(DriftCorrector, CorrectsAtMostThreeBlocksInARow) {
  for (const auto& c : kDriftCases) {
    SCOPED_TRACE(c.name);
    DriftCorrector drift;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(drift.step(c.samples, c.channels, c.steps[i].queued_ms), c.steps[i].want)
          << "step " << i;
    }
  }
}

TEST(DriftCorrector, NoChannelsLeavesTheCounters) {
  DriftCorrector drift;
  ASSERT_EQ(drift.step(480, 1, 10), DriftAction::Stretch);
  EXPECT_EQ(drift.step(480, 0, 10), DriftAction::Keep);
  EXPECT_EQ(drift.low_streak(), 1u);
  EXPECT_EQ(drift.step(0, 1, 10), DriftAction::Keep);
  EXPECT_EQ(drift.low_streak(), 1u);
  EXPECT_EQ(drift.step(480, 1, kNan), DriftAction::Keep);
  EXPECT_EQ(drift.low_streak(), 0u);
  EXPECT_EQ(drift.high_streak(), 0u);
}

}  // namespace
}  // namespace sonvex_audio::dsp
