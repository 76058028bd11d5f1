#include "sonvex-audio/dsp/noise_reduction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  return out;
}

double channel_rms(const std::vector<float>& block, std::size_t channel, std::size_t from) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 2 * from + channel; i < block.size(); i += 2, ++n)
    sum += double(block[i]) * block[i];
  return std::sqrt(sum / static_cast<double>(n));
}

TEST(NoiseReduction, StandInEnginesAndUnknownTypesLeaveTheBlock) {
  struct Case {
    const char* name;
    std::optional<NsEngine> engine;
  };
  const Case cases[] = {
      {"rnnoise", NsEngine::Rnnoise}, {"silvane", NsEngine::Silvane}, {"no_engine", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseReduction nr(960);
    auto block = testing::speech_like(960);
    auto before = block;
    nr.process(block, 2, c.engine, 100.0f);
    EXPECT_EQ(block, before);
  }
}

TEST(NoiseReduction, MonoRunsTheSubtractorOnTheWholeBlock) {
  NoiseReduction nr(960);
  SpectralSubtractor alone;
  auto block = testing::speech_like(960);
  auto expected = block;
  alone.process(expected, 80.0f);
  nr.process(block, 1, NsEngine::Speexdsp, 80.0f);
  EXPECT_EQ(block, expected);
}

TEST(NoiseReduction, StereoChannelsShareOneNoiseEstimate) {
  // Channel 1 carries quiet speech only, channel 2 loud noise. With one shared
  // estimate the noise of channel 2 also pulls channel 1 down.
  constexpr std::size_t kFrames = 100 * 480;
  auto tone = testing::speech_like(kFrames);
  for (float& x : tone) x *= 0.1f;
  auto noise = testing::white_noise(kFrames, 0.3f);
  auto stereo = interleave(tone, noise);

  // Block by block, as the chain hands them over: the channels take turns.
  NoiseReduction nr(960);
  for (std::size_t at = 0; at < stereo.size(); at += 960) {
    nr.process(std::span(stereo).subspan(at, 960), 2, NsEngine::Speexdsp, 50.0f);
  }

  auto mono = tone;
  SpectralSubtractor alone;
  alone.process(mono, 50.0f);
  std::vector<float> mono_as_stereo = interleave(mono, mono);

  double shared = channel_rms(stereo, 0, kFrames / 2);
  double separate = channel_rms(mono_as_stereo, 0, kFrames / 2);
  EXPECT_LT(shared, 0.5 * separate);
  EXPECT_LT(channel_rms(stereo, 1, kFrames / 2), 0.75 * 0.3 / std::sqrt(3.0));
}

TEST(NoiseReduction, GrowsItsScratchForAnUnpreparedBlock) {
  NoiseReduction nr(480);
  auto block = testing::speech_like(4 * 960);
  auto left = std::vector<float>(block.size() / 2);
  auto right = left;
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = block[2 * i];
    right[i] = block[2 * i + 1];
  }
  SpectralSubtractor reference;
  reference.process(left, 50.0f);
  reference.process(right, 50.0f);
  nr.process(block, 2, NsEngine::Speexdsp, 50.0f);
  EXPECT_EQ(block, interleave(left, right));
}

}  // namespace
}  // namespace sonvex_audio::dsp
