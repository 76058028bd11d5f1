/*
 * Checks the clip curve at chosen points, along a fine sweep, and in its in-place form on a block
 * that includes NaN.
 */
#include "sonvex-audio/dsp/soft_clip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonvex_audio::dsp {
namespace {

struct ClipCase {
  const char* name;
  float in;
  float want;
};

// 0.95 and 2.0 are the two ends of the curved part; infinity must give exactly the limit rather
// than pass through the curve's arithmetic, where it would turn into NaN.
constexpr ClipCase kClipCases[] = {
    {"below_knee_unchanged", 0.5f, 0.5f},
    {"knee_unchanged", 0.95f, 0.95f},
    {"inside_knee", 1.5f, 0.97678f},
    {"negative_inside_knee", -1.5f, -0.97678f},
    {"ceiling", 2.0f, 1.0f},
    {"beyond_ceiling", 3.0f, 1.0f},
    {"negative_beyond_ceiling", -3.0f, -1.0f},
    {"infinity", std::numeric_limits<float>::infinity(), 1.0f},
};

TEST(SoftClip, FollowsTheKneeCurve) {
  for (const auto& c : kClipCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(soft_clip(c.in), c.want, 1e-5f);
  }
}

TEST(SoftClip, IsMonotonicAndBoundedAcrossTheKnee) {
  float previous = soft_clip(0.9f);
  // The sweep starts below the knee and ends above the ceiling, so it crosses both joins; a drop
  // at either would fail against the previous value.
  for (float x = 0.9f; x < 2.5f; x += 0.001f) {
    float y = soft_clip(x);
    EXPECT_GE(y, previous) << x;
    EXPECT_LE(y, 1.0f) << x;
    previous = y;
  }
}

TEST(SoftClip, KeepsNanAndWorksInPlace) {
  std::vector<float> block = {0.5f, 1.5f, 3.0f, -1.5f, std::numeric_limits<float>::quiet_NaN()};
  soft_clip(std::span<float>(block));
  EXPECT_FLOAT_EQ(block[0], 0.5f);
  EXPECT_NEAR(block[1], 0.97678f, 1e-5f);
  EXPECT_FLOAT_EQ(block[2], 1.0f);
  EXPECT_NEAR(block[3], -0.97678f, 1e-5f);
  // NaN compares unequal even to itself, so an equality check could not be used here.
  EXPECT_TRUE(std::isnan(block[4]));
}

}  // namespace
}  // namespace sonvex_audio::dsp
