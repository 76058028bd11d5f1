/*
 * Sends whole signals through the stage and compares the result with a bare subtractor, a second
 * stage or the delayed input. Substitute model blobs make the mask engine's output predictable or
 * make it fail, and captured log lines show how often a build or failure is reported. Each stage
 * keeps one engine from its first block on, and the first block takes its engine at once, so no
 * fade enters these comparisons.
 */
#include "sonvex-audio/dsp/noise_reduction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sonvex-audio/dsp/noise_model_testing.hpp"
#include "sonvex-audio/dsp/speech_testing.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_audio::dsp {
namespace {

// Both channels must have the same length; left sets the number of frames.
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
  // Starts at frame `from` of the channel: from 24000 in channel 1 is index 48001. At least one
  // frame must remain, or the mean becomes 0 / 0.
  for (std::size_t i = 2 * from + channel; i < block.size(); i += 2, ++n)
    sum += double(block[i]) * block[i];
  return std::sqrt(sum / static_cast<double>(n));
}

TEST(NoiseReduction, AnUnknownTypeLeavesTheBlock) {
  NoiseReduction nr(960);
  auto block = testing::speech_like(960);
  auto before = block;
  nr.process(block, 2, std::nullopt, 100.0f);
  EXPECT_EQ(block, before);
}

// RMS of a - b over RMS of b.
double relative_error(std::span<const float> a, std::span<const float> b) {
  // b sets the length and the reference level, so a must be at least as long and b must not be
  // silent.
  double diff = 0.0, ref = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    diff += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    ref += double(b[i]) * b[i];
  }
  return std::sqrt(diff / ref);
}

std::vector<float> run_blocks(NoiseReduction& nr, std::vector<float> signal, std::size_t channels,
                              NsEngine engine, float intensity) {
  // Each call carries 960 samples per channel, two hops of 480. A rest shorter than a block is
  // returned unprocessed. The signal is passed by value, so the caller's input stays intact for
  // the comparison.
  const std::size_t block = 960 * channels;
  for (std::size_t at = 0; at + block <= signal.size(); at += block) {
    nr.process(std::span(signal).subspan(at, block), channels, engine, intensity);
  }
  return signal;
}

TEST(NoiseReduction, NeuralEnginesAtIntensityZeroPassTheInput) {
  struct Case {
    const char* name;
    NsEngine engine;
    float intensity;
    std::size_t channels;
  };
  const Case cases[] = {{"rnnoise", NsEngine::Rnnoise, 0.0f, 1},
                        {"rnnoise_negative", NsEngine::Rnnoise, -20.0f, 2},
                        {"silvane", NsEngine::Silvane, 0.0f, 1},
                        {"silvane_negative_stereo", NsEngine::Silvane, -20.0f, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseReduction nr(1920);
    const auto input = testing::speech_like(9600);
    // Exact equality holds because at intensity 0 the samples are not mixed at all, not even with
    // a weight of 1. The negative cases must clamp to the same result.
    EXPECT_EQ(run_blocks(nr, input, c.channels, c.engine, c.intensity), input);
  }
}

TEST(NoiseReduction, IntensityAbove100ActsAs100) {
  for (const NsEngine engine : {NsEngine::Rnnoise, NsEngine::Silvane}) {
    NoiseReduction at_150(960), at_100(960);
    const auto input = testing::speech_like(9600);
    EXPECT_EQ(run_blocks(at_150, input, 1, engine, 150.0f),
              run_blocks(at_100, input, 1, engine, 100.0f));
  }
}

TEST(NoiseReduction, AFourInputModelFallsBackToRnnoiseAndSaysSoOnce) {
  sonvex_log::ScopedCapture capture;
  NoiseReduction silvane(960, testing::with_silvane_blob(testing::four_input_blob()));
  NoiseReduction rnnoise(960);
  const auto input = testing::speech_like(4800);
  // The fallback has to serve from the very first block: had that block passed untouched, the
  // outputs and the suppressors' histories would differ.
  EXPECT_EQ(run_blocks(silvane, input, 1, NsEngine::Silvane, 100.0f),
            run_blocks(rnnoise, input, 1, NsEngine::Rnnoise, 100.0f));
  EXPECT_TRUE(silvane.silvane_failed());
  const auto lines = capture.matching(
      "[DSP] Failed to initialize Silvane model: silvane6 model contract mismatch: 4 in / 5 out");
  // The input makes five blocks, yet only the first may try to build the model and log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Error);
}

TEST(NoiseReduction, AStereoBlockBuildsTwoModelsAndLogsEachOnce) {
  sonvex_log::ScopedCapture capture;
  NoiseReduction nr(1920);
  (void)run_blocks(nr, testing::speech_like(9600), 2, NsEngine::Silvane, 100.0f);
  EXPECT_TRUE(nr.silvane_left() && nr.silvane_right());
  EXPECT_EQ(capture.matching("[DSP] Silvane native model ready (L, embedded)").size(), 1u);
  EXPECT_EQ(capture.matching("[DSP] Silvane native model ready (R, embedded)").size(), 1u);
}

TEST(NoiseReduction, AUnitMaskAtHalfIntensityIsTheInputOneHopLate) {
  // With the dry part delayed like the wet one there are no comb notches: the
  // mix is the input, one hop late, up to the window's overlap ripple.
  NoiseReduction nr(960, testing::with_silvane_blob(testing::unit_mask_silvane_blob()));
  const auto input = testing::speech_like(48'000);
  const auto output = run_blocks(nr, input, 1, NsEngine::Silvane, 50.0f);
  // The output is 480 samples late, so output sample 960 is set against input sample 480. The
  // first hop has no earlier input to compare with, and the second is left out as well.
  const std::span<const float> late(output.data() + 960, output.size() - 960);
  const std::span<const float> early(input.data() + 480, late.size());
  EXPECT_LT(relative_error(late, early), 0.002);
}

TEST(NoiseReduction, AHopWithNonFiniteOutputPassesAndTheNextRecovers) {
  sonvex_log::ScopedCapture capture;
  NoiseReduction nr(960, testing::with_silvane_blob(testing::silence_fails_silvane_blob()));
  // Noise, two silent hops (the second's frame is all zeros: 0 / 0), noise again.
  auto input = testing::white_noise(9600, 0.3f);
  // Samples 2880 to 3839 are hops 6 and 7, one whole block. The frame of hop 6 still holds noise
  // from hop 5 and that of hop 8 holds new noise, so just one inference fails.
  std::fill(input.begin() + 2880, input.begin() + 3840, 0.0f);
  const auto output = run_blocks(nr, input, 1, NsEngine::Silvane, 100.0f);
  EXPECT_EQ(capture.matching("Silvane inference failed: non-finite model output").size(), 1u);
  for (const float v : output) ASSERT_TRUE(std::isfinite(v));
  // From the next hop on: the input one hop late.
  const std::span<const float> late(output.data() + 3840, 5760);
  const std::span<const float> early(input.data() + 3360, 5760);
  EXPECT_LT(relative_error(late, early), 0.002);
}

TEST(NoiseReduction, MonoRunsTheSubtractorOnTheWholeBlock) {
  NoiseReduction nr(960);
  SpectralSubtractor alone;
  auto block = testing::speech_like(960);
  auto expected = block;
  // Both subtractors start with a fresh noise estimate and see the same frames, so the results
  // must match exactly.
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
  // 960 interleaved samples are one 480-sample frame per channel, so the shared estimate learns
  // from the channels alternately. One call with the whole signal would run all of channel 1
  // before any of channel 2.
  for (std::size_t at = 0; at < stereo.size(); at += 960) {
    nr.process(std::span(stereo).subspan(at, 960), 2, NsEngine::Speexdsp, 50.0f);
  }

  auto mono = tone;
  SpectralSubtractor alone;
  alone.process(mono, 50.0f);
  // Doubled into two channels only so that channel_rms, which steps over pairs, can measure it.
  std::vector<float> mono_as_stereo = interleave(mono, mono);

  // Only the second half is measured, after the noise estimate has had 50 frames per channel to
  // settle.
  double shared = channel_rms(stereo, 0, kFrames / 2);
  double separate = channel_rms(mono_as_stereo, 0, kFrames / 2);
  EXPECT_LT(shared, 0.5 * separate);
  // Uniform noise between -0.3 and 0.3 has an RMS of 0.3 / sqrt(3), about 0.173, so the bound is
  // about 0.130.
  EXPECT_LT(channel_rms(stereo, 1, kFrames / 2), 0.75 * 0.3 / std::sqrt(3.0));
}

TEST(NoiseReduction, GrowsItsScratchForAnUnpreparedBlock) {
  // Prepared for 240 samples per channel, while the block below needs 1920.
  NoiseReduction nr(480);
  auto block = testing::speech_like(4 * 960);
  auto left = std::vector<float>(block.size() / 2);
  auto right = left;
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = block[2 * i];
    right[i] = block[2 * i + 1];
  }
  SpectralSubtractor reference;
  // One reference takes all of left and then all of right, in the order run_spectral uses, because
  // the estimate learned from left carries over into right.
  reference.process(left, 50.0f);
  reference.process(right, 50.0f);
  nr.process(block, 2, NsEngine::Speexdsp, 50.0f);
  EXPECT_EQ(block, interleave(left, right));
}

}  // namespace
}  // namespace sonvex_audio::dsp
