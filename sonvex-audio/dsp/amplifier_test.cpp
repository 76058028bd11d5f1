/*
 * Checks the threshold below which the gain counts as off, and the dB conversion on known values.
 */
#include "sonvex-audio/dsp/amplifier.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonvex_audio::dsp {
namespace {

TEST(Amplifier, ActsOnlyAboveOneHundredthOfADecibel) {
  EXPECT_FALSE(amplifier_active(0.0f));
  EXPECT_FALSE(amplifier_active(0.005f));
  // The comparison is strict, so exactly 0.01 dB in either direction is still off.
  EXPECT_FALSE(amplifier_active(-0.01f));
  EXPECT_TRUE(amplifier_active(0.02f));
  EXPECT_TRUE(amplifier_active(-6.0f));
}

TEST(Amplifier, SixDecibelsDoublesRoughly) {
  std::vector<float> block = {0.1f, -0.25f, 0.6f};
  amplify(block, amplifier_factor(6.0f));
  // 0.1 times 10^(6/20) = 1.99526 gives 0.199526.
  EXPECT_NEAR(block[0], 0.199526f, 1e-6f);
  EXPECT_NEAR(block[1], -0.498815f, 1e-6f);
  EXPECT_NEAR(block[2], 1.197157f, 1e-5f);  // not clamped here
  EXPECT_NEAR(amplifier_factor(-20.0f), 0.1f, 1e-7f);
}

}  // namespace
}  // namespace sonvex_audio::dsp
