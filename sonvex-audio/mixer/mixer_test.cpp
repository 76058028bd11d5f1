/*
 * Feeds short sounds through the mixer and checks the exact samples added, the play positions and
 * the moment a voice is dropped.
 */
#include "sonvex-audio/mixer/mixer.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace sonvex_audio::mixer {
namespace {

TEST(Mixer, AVoicePlaysAcrossBlocksOnEveryChannelThenGoes) {
  Mixer mixer;
  std::vector<float> sound(1000);
  std::iota(sound.begin(), sound.end(), 1.0f);  // sample k is k + 1
  mixer.add(sound, 1.0f);

  // The 1000 samples spread over three blocks of 480 frames as 480, 480 and 40; the last block's
  // other 440 frames stay at zero.
  for (std::size_t block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    std::vector<float> stereo(960, 0.0f);
    mixer.mix_into(stereo, 2);
    const std::size_t played = block < 2 ? 480 : 40;
    for (std::size_t k = 0; k < 480; ++k) {
      // Block 1 has to start at 481, which shows that the position carried over without a gap or a
      // repeat.
      const float want = k < played ? static_cast<float>(block * 480 + k + 1) : 0.0f;
      ASSERT_EQ(stereo[2 * k], want) << k;
      ASSERT_EQ(stereo[2 * k + 1], want) << k;
    }
  }
  EXPECT_TRUE(mixer.empty());
}

TEST(Mixer, VoicesAddUpWithoutClipping) {
  Mixer mixer;
  mixer.add(std::vector<float>(10, 0.8f), 1.0f);
  mixer.add(std::vector<float>(10, 0.8f), 1.0f);
  std::vector<float> block(4, 0.0f);
  mixer.mix_into(block, 1);
  EXPECT_FLOAT_EQ(block[0], 1.6f);
  // Only 4 of the 10 samples were played, so both voices are still queued.
  EXPECT_EQ(mixer.voices().size(), 2u);
}

TEST(Mixer, VolumeIsClampedAndEmptySoundsAreDropped) {
  Mixer mixer;
  mixer.add(std::vector<float>(4, 1.0f), 10.0f);
  mixer.add(std::vector<float>(4, 1.0f), -1.0f);
  mixer.add({}, 1.0f);
  ASSERT_EQ(mixer.voices().size(), 2u);
  EXPECT_EQ(mixer.voices()[0].volume, 4.0f);
  EXPECT_EQ(mixer.voices()[1].volume, 0.0f);

  // A silent voice still plays to its end and goes.
  std::vector<float> block(4, 0.0f);
  mixer.mix_into(block, 1);
  // Only the first voice is heard, at 1.0 times the clamped volume of 4.
  EXPECT_EQ(block[0], 4.0f);
  EXPECT_TRUE(mixer.empty());
}

TEST(Mixer, NoChannelsOrAShortBlockLeavesTheVoicesAlone) {
  Mixer mixer;
  mixer.add(std::vector<float>(4, 1.0f), 1.0f);
  std::vector<float> block(4, 0.0f);
  mixer.mix_into(block, 0);
  // One sample is less than a frame of two channels, so the call must not advance the voice
  // either.
  mixer.mix_into(std::span(block).first(1), 2);
  EXPECT_EQ(block, std::vector<float>(4, 0.0f));
  EXPECT_EQ(mixer.voices()[0].position, 0u);
}

}  // namespace
}  // namespace sonvex_audio::mixer
