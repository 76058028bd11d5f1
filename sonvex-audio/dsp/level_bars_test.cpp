/*
 * Checks the bars against values worked out by hand: the edges, the decibel scale, the rise and
 * fall, and which samples a bar reads. The rows start zeroed, so the first update shows the new
 * level with no fall mixed in.
 */
#include "sonvex-audio/dsp/level_bars.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonvex_audio::dsp {
namespace {

TEST(LevelBars, EdgesGrowTowardsTheEnd) {
  const auto& edges = meter_edges();
  EXPECT_FLOAT_EQ(edges[0], 0.0f);
  EXPECT_FLOAT_EQ(edges[1], 0.001953125f);
  EXPECT_NEAR(edges[2], 0.0055243f, 1e-7f);
  EXPECT_NEAR(edges[3], 0.0101487f, 1e-7f);
  EXPECT_NEAR(edges[63], 0.976654f, 1e-6f);
  EXPECT_FLOAT_EQ(edges[64], 1.0f);
}

TEST(LevelBars, MinusThirtyDbfsShowsAsHalf) {
  MeterRow row{};
  // A constant block has its own value as RMS: 20 * -1.5 = -30 dBFS, and (-30 + 60) / 60 = 0.5.
  std::vector<float> block(480, static_cast<float>(std::pow(10.0, -1.5)));
  update_bars(row, block);
  EXPECT_EQ(row[0], 0.0f);  // its segment [0, 0) is empty for 480 samples
  for (std::size_t i = 1; i < kMeterBarCount; ++i) EXPECT_NEAR(row[i], 0.5f, 1e-5f) << i;
}

TEST(LevelBars, RiseAtOnceAndFallFifteenPercentPerUpdate) {
  MeterRow row{};
  std::vector<float> square(960);
  // Each square is 1, so a segment's RMS is 1 whatever its length.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? -1.0f : 1.0f;
  update_bars(row, square);
  for (float bar : row) ASSERT_FLOAT_EQ(bar, 1.0f);

  std::vector<float> silence(960, 0.0f);
  // Silence adds nothing, which leaves the powers of 0.85.
  for (float want : {0.85f, 0.7225f, 0.614125f}) {
    update_bars(row, silence);
    for (float bar : row) ASSERT_NEAR(bar, want, 1e-6f);
  }
  update_bars(row, {});
  for (float bar : row) ASSERT_EQ(bar, 0.0f);
}

TEST(LevelBars, SegmentsFollowTheSamplesInTime) {
  // 960 samples: bar 0 covers sample 0 alone and bar 1 samples 1 to 4.
  MeterRow row{};
  std::vector<float> block(960, 0.0f);
  block[0] = 1.0f;
  block[959] = 1.0f;
  update_bars(row, block);
  EXPECT_FLOAT_EQ(row[0], 1.0f);
  EXPECT_FLOAT_EQ(row[1], 0.0f);
  EXPECT_GT(row[63], 0.0f);  // [937, 960) holds the last sample
  EXPECT_FLOAT_EQ(row[62], 0.0f);
}

}  // namespace
}  // namespace sonvex_audio::dsp
