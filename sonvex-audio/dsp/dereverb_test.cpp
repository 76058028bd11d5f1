/*
 * Feeds short blocks with known values, so that the expected output follows from x - k * earlier
 * x. The first call on a new stage meets zeroed delay lines; a second call on the same object
 * shows what they recorded.
 */
#include "sonvex-audio/dsp/dereverb.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonvex_audio::dsp {
namespace {

TEST(Dereverb, SubtractsTheInputOfTenMillisecondsBefore) {
  Dereverb dereverb;
  std::vector<float> block(960, 0.5f);
  dereverb.process(block, 1, 1.0f);
  for (std::size_t i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(block[i], 0.5f) << i;
  for (std::size_t i = 480; i < 960; ++i) ASSERT_FLOAT_EQ(block[i], 0.0f) << i;
  // The delay line holds the input, not the output: the next block sees 0.5 again.
  std::vector<float> next(480, 0.5f);
  dereverb.process(next, 1, 0.5f);
  // 0.5 - 0.5 * 0.5 = 0.25; a line that held the output would have 0 here and give 0.5.
  EXPECT_FLOAT_EQ(next[0], 0.25f);
}

TEST(Dereverb, KeepsStereoChannelsApartAndAdvancesOncePerPair) {
  Dereverb dereverb;
  std::vector<float> block(960);
  for (std::size_t i = 0; i < block.size(); i += 2) {
    block[i] = 0.5f;
    block[i + 1] = -0.25f;
  }
  auto second = block;
  dereverb.process(block, 2, 0.5f);
  EXPECT_EQ(dereverb.position(), 0u);  // 480 pairs: once round the line
  EXPECT_FLOAT_EQ(block[0], 0.5f);
  EXPECT_FLOAT_EQ(block[1], -0.25f);
  // Left gives 0.5 - 0.5 * 0.5 = 0.25, right -0.25 + 0.5 * 0.25 = -0.125.
  dereverb.process(second, 2, 0.5f);
  for (std::size_t i = 0; i < second.size(); i += 2) {
    ASSERT_FLOAT_EQ(second[i], 0.25f) << i;
    ASSERT_FLOAT_EQ(second[i + 1], -0.125f) << i;
  }
}

TEST(Dereverb, ClampsAndLeavesAnUnpairedSample) {
  Dereverb dereverb;
  std::vector<float> first(480, 0.9f);
  dereverb.process(first, 1, 1.0f);
  std::vector<float> second(480, -0.9f);
  dereverb.process(second, 1, 1.0f);
  // -0.9 - 0.9 = -1.8, which the clamp raises to -1.
  EXPECT_FLOAT_EQ(second[0], -1.0f);

  Dereverb stereo;
  std::vector<float> odd = {0.1f, 0.2f, 0.3f};
  stereo.process(odd, 2, 1.0f);
  EXPECT_FLOAT_EQ(odd[2], 0.3f);
  // Three samples make one pair, so the position moves by 1, not 2.
  EXPECT_EQ(stereo.position(), 1u);
}

TEST(Dereverb, StrengthIsTheClampedLevelFraction) {
  EXPECT_FLOAT_EQ(Dereverb::strength_from_level(50.0f), 0.5f);
  EXPECT_FLOAT_EQ(Dereverb::strength_from_level(150.0f), 1.0f);
  EXPECT_FLOAT_EQ(Dereverb::strength_from_level(-5.0f), 0.0f);
  EXPECT_FLOAT_EQ(Dereverb::strength_from_level(0.0f), 0.0f);
}

}  // namespace
}  // namespace sonvex_audio::dsp
