#include "sonvex-audio/dsp/drift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// A stream that settled above the ceiling (a late start left a burst on the queue)
// is held at the ceiling: its delay comes down, a frame at a time, to what the
// start-up hold gathered, and stays there; one that settled below keeps its fill.
TEST(DriftCorrector, AFillAboveTheCeilingComesDownToIt) {
  struct Case {
    double settled_ms, ceiling_ms, target_ms;
  };
  for (const auto& c :
       {Case{140.0, 100.0, 100.0}, Case{80.0, 100.0, 80.0}, Case{140.0, kNan, 140.0}}) {
    SCOPED_TRACE(c.settled_ms);
    SCOPED_TRACE(c.ceiling_ms);
    DriftCorrector drift;
    drift.set_ceiling_ms(c.ceiling_ms);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(drift.step(480, 1, c.settled_ms), Keep) << i;
    EXPECT_NEAR(drift.target_ms(), c.target_ms, 1e-6);
    // The queue as the blocks leave it: each edited frame moves it by 1/48 ms.
    double queued_ms = c.settled_ms;
    double lowest = queued_ms;
    for (int i = 0; i < 9'000; ++i) {  // 90 s of 10 ms blocks
      const DriftAction got = drift.step(480, 1, queued_ms);
      queued_ms += got == Shorten ? -1.0 / 48.0 : got == Stretch ? 1.0 / 48.0 : 0.0;
      lowest = std::min(lowest, queued_ms);
    }
    EXPECT_NEAR(queued_ms, c.target_ms, 2.0);
    EXPECT_GT(lowest, c.target_ms - 5.0) << "trimmed into the cushion";
    drift.restart();
    EXPECT_TRUE(std::isnan(drift.target_ms()));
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
