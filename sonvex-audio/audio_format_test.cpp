#include "sonvex-audio/audio_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sonvex_audio {
namespace {

TEST(Rms, MeasuresLevelsAndStaysExactOverLongSpans) {
  EXPECT_EQ(rms({}), 0.0f);
  const std::vector<float> constant(kBlockFrames, -0.5f);
  EXPECT_FLOAT_EQ(rms(constant), 0.5f);

  std::vector<float> sine(kPipelineRateHz);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                 static_cast<double>(i) / kPipelineRateHz));
  }
  EXPECT_NEAR(rms(sine), 0.5 / std::sqrt(2.0), 1e-5);

  // Ten seconds of a quiet hiss level: a float sum would have lost its small steps.
  const std::vector<float> quiet(10 * kPipelineRateHz, 0.001f);
  EXPECT_NEAR(rms(quiet), 0.001f, 1e-7);
}

}  // namespace
}  // namespace sonvex_audio
