/*
 * Pins the gate's step sizes, its in-place scaling and the inclusive threshold, using constant
 * 480-sample blocks of known level. A fresh gate starts open, so the tests of opening first run
 * silence through it.
 */
#include "sonvex-audio/dsp/vad.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonvex_audio::dsp {
namespace {

std::vector<float> constant(float value) { return std::vector<float>(480, value); }

TEST(VadGate, ClosesTwoPercentPerSilentBlock) {
  VadGate vad;
  auto block = constant(0.0f);
  vad.process(block, -40.0f);
  EXPECT_FLOAT_EQ(vad.gate(), 0.98f);
  vad.process(block, -40.0f);
  EXPECT_FLOAT_EQ(vad.gate(), 0.9604f);
}

TEST(VadGate, OpensTenPercentPerLoudBlockAndScalesTheBlock) {
  VadGate vad;
  auto silence = constant(0.0f);
  // Each block multiplies the gate by 0.98, which passes 1e-30 after about 3,420 blocks; 6000
  // leaves a wide margin.
  for (int i = 0; i < 6000; ++i) vad.process(silence, -40.0f);
  ASSERT_LT(vad.gate(), 1e-30f);
  auto loud = constant(0.1f);  // -20 dBFS
  vad.process(loud, -40.0f);
  EXPECT_NEAR(vad.gate(), 0.1f, 1e-6f);
  EXPECT_NEAR(loud[0], 0.01f, 1e-7f);
}

TEST(VadGate, TakesSevenLoudBlocksToOpenAndThirtyFiveQuietOnesToClose) {
  VadGate vad;
  auto silence = constant(0.0f);
  for (int i = 0; i < 6000; ++i) vad.process(silence, -40.0f);
  int loud_blocks = 0;
  while (vad.gate() <= 0.5f) {
    // Made anew each time: process() scales in place, and a reused block would sink below the
    // threshold.
    auto loud = constant(0.1f);
    vad.process(loud, -40.0f);
    ++loud_blocks;
  }
  // 1 - 0.9^6 is 0.469 and 1 - 0.9^7 is 0.522.
  EXPECT_EQ(loud_blocks, 7);

  VadGate open;
  int quiet_blocks = 0;
  while (open.gate() >= 0.5f) {
    open.process(silence, -40.0f);
    ++quiet_blocks;
  }
  EXPECT_EQ(quiet_blocks, 35);
}

TEST(VadGate, OpensAtTheThresholdItself) {
  EXPECT_NEAR(block_level_db(constant(0.1f)), -20.0f, 1e-5f);
  EXPECT_FLOAT_EQ(block_level_db({}), -100.0f);
  VadGate vad;
  auto quiet = constant(0.0f);
  vad.process(quiet, -40.0f);
  auto at_threshold = constant(0.1f);
  vad.process(at_threshold, block_level_db(at_threshold));
  // Closing would give 0.9604; opening gives 0.98 + 0.02 * 0.1 = 0.982.
  EXPECT_GT(vad.gate(), 0.98f);
}

}  // namespace
}  // namespace sonvex_audio::dsp
