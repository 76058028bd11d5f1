#include "sonvex-audio/engine/resampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonvex-audio/dsp/alloc_count_testing.hpp"
#include "sonvex-audio/engine/signal_testing.hpp"

namespace sonvex_audio::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace t = testing;

TEST(MapChannels, CopiesDuplicatesOrDropsButNeverMixes) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::size_t from, to;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"StereoToMonoKeepsLeft", {1, 2, 3, 4}, 2, 1, {1, 3}},
      {"MonoToStereoDuplicates", {1, 2}, 1, 2, {1, 1, 2, 2}},
      {"StereoToSixRepeatsTheLast", {1, 2}, 2, 6, {1, 2, 2, 2, 2, 2}},
      {"TrailingPartialFrameDropped", {1, 2, 3, 4, 5}, 2, 1, {1, 3}},
      {"LessThanAFrame", {1}, 2, 1, {}},
      {"SameCountCopiesWhole", {1, 2, 3}, 2, 2, {1, 2, 3}},
      {"ZeroInputChannels", {1, 2}, 0, 2, {}},
      {"ZeroOutputChannels", {1, 2}, 2, 0, {}},
  };
  std::vector<float> out{9, 9};
  for (const auto& c : cases) {
    map_channels(c.in, c.from, c.to, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Resampler, RefusesZeroRatesAndChannels) {
  EXPECT_EQ(Resampler::create(0, 48000, 1).error(), ResamplerError::InvalidRate);
  EXPECT_EQ(Resampler::create(48000, 0, 1).error(), ResamplerError::InvalidRate);
  EXPECT_EQ(Resampler::create(48000, 44100, 0).error(), ResamplerError::InvalidChannels);
}

TEST(Resampler, TwoFullChunksYieldTheirFramesInChannelOrder) {
  auto r = Resampler::create(48000, 44100, 2);
  ASSERT_TRUE(r);
  // Left 1 kHz, right 3 kHz.
  const auto left = t::sine(1000, 0.5, 48000, 960);
  const auto right = t::sine(3000, 0.5, 48000, 960);
  std::vector<float> in(1920);
  for (std::size_t i = 0; i < 960; ++i) {
    in[2 * i] = left[i];
    in[2 * i + 1] = right[i];
  }
  std::vector<float> out;
  r->process(in, 2, out);
  ASSERT_EQ(out.size(), 2u * 882);
  const auto out_left = t::channel_of(out, 2, 0);
  const auto out_right = t::channel_of(out, 2, 1);
  const auto tail = [](const std::vector<float>& v) { return std::span(v).subspan(100); };
  EXPECT_NEAR(t::tone_amplitude(tail(out_left), 44100, 1000), 0.5, 0.01);
  EXPECT_LT(t::tone_amplitude(tail(out_left), 44100, 3000), 0.01);
  EXPECT_NEAR(t::tone_amplitude(tail(out_right), 44100, 3000), 0.5, 0.01);
}

TEST(Resampler, AShortBlockWaitsForTheNextInsteadOfBeingPadded) {
  auto r = Resampler::create(16000, 48000, 1);
  ASSERT_TRUE(r);
  std::vector<float> out{1.0f};
  const auto block = t::sine(440, 0.5, 16000, 320);
  r->process(block, 1, out);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_EQ(r->pending_frames(), 320u);
  r->process(block, 1, out);
  EXPECT_EQ(out.size(), 1440u);  // one chunk of 480 frames, tripled
  EXPECT_EQ(r->pending_frames(), 160u);
}

// A converter set to another stream in place plays it exactly as a new one would: nothing
// of the last stream (its held-back frames, its history) leaks into it, and while the
// channels stay within the most it has held it needs no new memory. A bad request
// leaves it as it was.
TEST(Resampler, AResetPlaysTheNextStreamAsANewConverterWould) {
  auto r = Resampler::create(48000, 48000, 2);
  ASSERT_TRUE(r);
  std::vector<float> out;
  r->process(t::sine(440, 0.9, 48000, 700, 2), 2, out);  // 220 frames held back
  out.reserve(4096);
  struct Next {
    std::uint32_t rate;
    std::size_t channels;
  };
  for (const auto [rate, channels] : {Next{16000, 1}, Next{44100, 2}, Next{22050, 1}}) {
    SCOPED_TRACE(rate);
    const auto input = t::sine(1000, 0.5, rate, 1000, channels);
    {
      sonvex_audio::testing::AllocationCounter allocations;
      ASSERT_TRUE(r->reset(rate, 48000, channels));
      r->process(input, channels, out);
      EXPECT_EQ(allocations.count(), 0u);
    }
    auto fresh = Resampler::create(rate, 48000, channels);
    std::vector<float> want;
    fresh->process(input, channels, want);
    EXPECT_EQ(out, want);
    EXPECT_EQ(r->pending_frames(), fresh->pending_frames());
  }
  EXPECT_EQ(r->reset(0, 48000, 1).error(), ResamplerError::InvalidRate);
  EXPECT_EQ(r->reset(44100, 48000, 0).error(), ResamplerError::InvalidChannels);
  EXPECT_EQ(r->channels(), 1u);
  EXPECT_EQ(r->pending_frames(), 40u);  // 1000 frames of 22.05 kHz, less two chunks
}

// The same stream cut into blocks of any size gives the same samples, bit for bit.
TEST(Resampler, OutputDoesNotDependOnTheBlockSize) {
  const auto input = t::sine(997, 0.7, 44100, 44100, 2);
  const auto run = [&](std::size_t block_frames) {
    auto r = Resampler::create(44100, 48000, 2);
    std::vector<float> all, out;
    for (std::size_t at = 0; at < input.size(); at += block_frames * 2) {
      const std::size_t n = std::min(block_frames * 2, input.size() - at);
      r->process(std::span(input).subspan(at, n), 2, out);
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  const auto whole = run(44100);
  for (std::size_t block : {882, 480, 1, 7, 1000}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(run(block), whole);
  }
}

// 44.1 kHz phone audio in 20 ms blocks (882 frames) becomes one continuous 48 kHz
// signal: no gaps, no jumps, the level held in every 10 ms window.
TEST(Resampler, Stream44k1In882FrameBlocksHasNoDiscontinuity) {
  auto r = Resampler::create(44100, 48000, 1);
  ASSERT_TRUE(r);
  const auto input = t::sine(1000, 0.5, 44100, 2 * 44100);
  std::vector<float> all, out;
  for (std::size_t at = 0; at < input.size(); at += 882) {
    r->process(std::span(input).subspan(at, 882), 1, out);
    all.insert(all.end(), out.begin(), out.end());
  }
  // Whole chunks only: 88200 frames are 183 chunks plus 360 held back.
  EXPECT_EQ(r->pending_frames(), 360u);
  EXPECT_NEAR(static_cast<double>(all.size()), 183 * 480 * 48000.0 / 44100.0, 1.0);

  const auto steady = std::span(all).subspan(480);
  // A 0.5-amplitude 1 kHz sine at 48 kHz moves by at most 0.0086 per second difference.
  EXPECT_LT(t::max_second_difference(steady), 0.0095);
  for (std::size_t at = 0; at + 480 <= steady.size(); at += 480) {
    ASSERT_NEAR(t::rms(steady.subspan(at, 480)), 0.35355, 0.002) << "window at " << at;
  }
}

TEST(Resampler, KeepsATonesLevel) {
  struct Case {
    std::uint32_t from, to;
  };
  for (const auto [from, to] : {Case{48000, 44100}, Case{44100, 48000}, Case{16000, 48000},
                                Case{48000, 96000}, Case{22050, 48000}}) {
    SCOPED_TRACE(::testing::Message() << from << " -> " << to);
    auto r = Resampler::create(from, to, 1);
    std::vector<float> out;
    r->process(t::sine(440, 0.5, from, from), 1, out);
    const auto steady = std::span(out).subspan(out.size() / 10);
    EXPECT_NEAR(t::to_db(t::tone_amplitude(steady, to, 440) / 0.5), 0.0, 0.05);
  }
}

}  // namespace
}  // namespace sonvex_audio::engine
