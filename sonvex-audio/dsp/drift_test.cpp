#include "sonvex-audio/dsp/drift.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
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

using enum DriftAction;

const DriftCase kDriftCases[] = {
    {"short_queue_stretches_three_of_every_four_blocks",
     480,
     1,
     {{10, Stretch},
      {10, Stretch},
      {10, Stretch},
      {10, Keep},
      {10, Stretch},
      {10, Stretch},
      {10, Stretch},
      {10, Keep},
      {10, Stretch},
      {400, Shorten}}},
    {"long_queue_shortens_three_of_every_four_blocks",
     960,
     2,
     {{301, Shorten},
      {301, Shorten},
      {301, Shorten},
      {301, Keep},
      {301, Shorten},
      {14.9, Stretch}}},
    {"band_restarts_the_streak",
     480,
     1,
     {{10, Stretch},
      {10, Stretch},
      {15, Keep},
      {10, Stretch},
      {10, Stretch},
      {10, Stretch},
      {10, Keep}}},
    {"nan_restarts_the_streak",
     480,
     1,
     {{400, Shorten},
      {400, Shorten},
      {kNan, Keep},
      {400, Shorten},
      {400, Shorten},
      {400, Shorten},
      {400, Keep}}},
    {"crossing_sides_restarts_the_streak",
     480,
     1,
     {{10, Stretch},
      {10, Stretch},
      {400, Shorten},
      {400, Shorten},
      {400, Shorten},
      {10, Stretch},
      {10, Stretch},
      {10, Stretch},
      {10, Keep}}},
    {"band_edges_are_inside", 480, 1, {{15.0, Keep}, {300.0, Keep}}},
    {"too_short_to_shorten", 4, 2, {{400, Keep}, {10, Stretch}}},
};

TEST(DriftCorrector, CorrectsAtMostThreeOfEveryFourBlocks) {
  for (const auto& c : kDriftCases) {
    SCOPED_TRACE(c.name);
    DriftCorrector drift;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(drift.step(c.samples, c.channels, c.steps[i].queued_ms), c.steps[i].want)
          << "step " << i;
    }
  }
}

// However long the queue stays outside the band, the correction goes on: a 10 ms
// block gains or loses a sample frame on 3 of 4 blocks, about 1,560 ppm.
TEST(DriftCorrector, KeepsCorrectingWhileTheQueueStaysOutside) {
  for (const double queued_ms : {5.0, 500.0}) {
    SCOPED_TRACE(queued_ms);
    DriftCorrector drift;
    int corrected = 0;
    for (int i = 0; i < 100'000; ++i) {
      if (drift.step(480, 1, queued_ms) != DriftAction::Keep) ++corrected;
    }
    EXPECT_EQ(corrected, 75'000);
  }
}

// Inside the band the fill of the stream's second second is held: a fill above
// it drops frames, one below it adds them, and a new stream measures afresh.
TEST(DriftCorrector, HoldsTheFillAStreamSettledAt) {
  DriftCorrector drift;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(drift.step(480, 1, 100.0), Keep) << i;
  EXPECT_NEAR(drift.target_ms(), 100.0, 1e-6);
  for (const auto& [fill, want] : {std::pair{110.0, Shorten}, std::pair{90.0, Stretch}}) {
    DriftCorrector held = drift;
    int wanted = 0, other = 0;
    for (int i = 0; i < 500; ++i) {
      const DriftAction got = held.step(480, 1, fill);
      wanted += got == want;
      other += got != want && got != Keep;
    }
    EXPECT_GT(wanted, 0) << fill;
    EXPECT_EQ(other, 0) << fill;
  }
  drift.restart();
  EXPECT_TRUE(std::isnan(drift.target_ms()));
  EXPECT_EQ(drift.step(480, 1, 200.0), Keep);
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
