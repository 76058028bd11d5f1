/*
 * Checks the spectral subtractor against a slow, direct double-precision model of the same
 * arithmetic, then checks single properties of it: steady noise is reduced, zero intensity changes
 * nothing audible, a partial block is left alone, and the estimate decays and recovers. Both sides
 * carry a noise estimate from block to block, so each case builds its own subtractors and feeds
 * them blocks in order. Processing works in place, so a test that needs the input afterwards
 * copies or regenerates it first.
 */
#include "sonvex-audio/dsp/noise_subtractor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "sonvex-audio/dsp/speech_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

constexpr std::size_t kN = SpectralSubtractor::kFrameSamples;

// The algorithm as written: a complex 480-point DFT, magnitude and phase per
// bin, mirrored conjugates, the real part of the inverse. In f64.
class ReferenceSubtractor {
 public:
  // Entry i is e^(-2πi·i/480). The powers repeat every 480 steps, so the product of bin and sample
  // index is reduced modulo 480: bin 3 at sample 200 gives 600 % 480 = 120, a quarter turn, which
  // is -i.
  ReferenceSubtractor() : twiddle_(kN) {
    for (std::size_t i = 0; i < kN; ++i) {
      twiddle_[i] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i) / kN);
    }
  }

  // Here k is a fraction from 0 to 1, not a percentage, and is not clamped. The model has neither
  // the ceiling nor the reset of the real estimate, so the two agree only while bin magnitudes are
  // finite and at most 480.
  void process(std::vector<float>& samples, double k) {
    for (std::size_t at = 0; at + kN <= samples.size(); at += kN) {
      std::vector<std::complex<double>> x(kN);
      for (std::size_t b = 0; b < kN; ++b) {
        for (std::size_t n = 0; n < kN; ++n) x[b] += double(samples[at + n]) * twiddle_[b * n % kN];
      }
      for (std::size_t b = 0; b <= kN / 2; ++b) {
        double m = std::abs(x[b]);
        // The estimate is updated before it is subtracted, so a block already counts towards its
        // own noise. On a first block with m = 100 and k = 1, the estimate becomes 2 and the bin
        // falls to 96.
        noise_[b] = m * 0.02 + noise_[b] * 0.98;
        double w = m - 2.0 * k * noise_[b];
        double floor = 0.05 * m;
        // With m = 10, an estimate of 6 and k = 1, the difference is -2, so the bin keeps 0.5.
        // Without the floor, the negative magnitude would flip the phase.
        if (!(w > floor)) w = floor;
        x[b] = std::polar(w, std::arg(x[b]));
        // Bins 0 and 240 are their own mirrors; bins 1 to 239 fill 479 down to 241, which the
        // full-length inverse below reads.
        if (b >= 1 && b < kN / 2) x[kN - b] = std::conj(x[b]);
      }
      for (std::size_t n = 0; n < kN; ++n) {
        std::complex<double> sum;
        for (std::size_t b = 0; b < kN; ++b) sum += x[b] * std::conj(twiddle_[b * n % kN]);
        samples[at + n] = static_cast<float>(sum.real() / kN);
      }
    }
  }

  std::array<double, kN / 2 + 1> noise_{};

 private:
  std::vector<std::complex<double>> twiddle_;
};

// The span must not be empty: a length of zero would divide zero by zero and give NaN.
double rms(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += double(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(SpectralSubtractor, AgreesWithTheDirectAlgorithm) {
  for (float intensity : {50.0f, 100.0f}) {
    SCOPED_TRACE(intensity);
    auto signal = testing::speech_like(20 * kN, 7);
    auto noise = testing::white_noise(signal.size(), 0.05f, 3);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] += noise[i];
    auto expected = signal;
    ReferenceSubtractor reference;
    reference.process(expected, intensity / 100.0);

    SpectralSubtractor subtractor;
    subtractor.process(signal, intensity);
    for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(signal[i], expected[i], 2e-5f) << i;
    for (std::size_t b = 0; b < SpectralSubtractor::kBins; ++b) {
      // The tolerance grows with the estimate: about 1e-4 near zero, 1.1e-3 at an estimate of 10.
      ASSERT_NEAR(subtractor.noise()[b], reference.noise_[b], 1e-4 * (1.0 + reference.noise_[b]));
    }
  }
}

TEST(SpectralSubtractor, RemovesSteadyNoise) {
  SpectralSubtractor subtractor;
  auto noise = testing::white_noise(300 * kN, 0.05f);
  subtractor.process(noise, 100.0f);
  // The first 200 blocks are skipped because the estimate starts at zero. By then 0.98^200, about
  // 1.8 %, of that start is left.
  std::span<const float> settled(noise.data() + 200 * kN, 100 * kN);
  // The first buffer was overwritten in place, so the same call is made again to get the untreated
  // noise for comparison.
  auto reference = testing::white_noise(300 * kN, 0.05f);
  std::span<const float> before(reference.data() + 200 * kN, 100 * kN);
  EXPECT_LT(rms(settled), 0.3 * rms(before));
}

TEST(SpectralSubtractor, IntensityZeroOnlyRoundTripsTheTransform) {
  // -20 clamps to 0, so nothing is subtracted in either case and each magnitude stays above its 5
  // % floor. What remains is transform rounding.
  for (float intensity : {0.0f, -20.0f}) {
    SpectralSubtractor subtractor;
    auto signal = testing::speech_like(4 * kN);
    auto out = signal;
    subtractor.process(out, intensity);
    for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(out[i], signal[i], 1e-5f) << i;
  }
}

TEST(SpectralSubtractor, ClampsIntensityAndLeavesAPartialBlock) {
  // 700 samples make one block of 480 and a rest of 220, which must come back bit for bit.
  auto signal = testing::speech_like(kN + 220, 5);
  auto at_hundred = signal;
  auto beyond = signal;
  SpectralSubtractor a, b;
  a.process(at_hundred, 100.0f);
  b.process(beyond, 150.0f);
  EXPECT_EQ(at_hundred, beyond);
  EXPECT_TRUE(std::equal(signal.begin() + kN, signal.end(), beyond.begin() + kN));
  EXPECT_FALSE(std::equal(signal.begin(), signal.begin() + kN, beyond.begin()));

  // 479 samples hold no whole block, so neither the samples nor the estimate may change.
  std::vector<float> short_block(kN - 1, 0.3f);
  SpectralSubtractor c;
  c.process(short_block, 100.0f);
  EXPECT_EQ(short_block, std::vector<float>(kN - 1, 0.3f));
  EXPECT_EQ(c.noise()[0], 0.0f);
}

TEST(SpectralSubtractor, EstimateDecaysTwoPercentPerSilentBlock) {
  SpectralSubtractor subtractor;
  auto speech = testing::speech_like(50 * kN);
  subtractor.process(speech, 50.0f);
  // This copies the array. A reference would follow the next process call and the comparison would
  // be meaningless.
  auto before = subtractor.noise();
  std::vector<float> silence(kN, 0.0f);
  subtractor.process(silence, 50.0f);
  for (std::size_t b = 0; b < SpectralSubtractor::kBins; ++b) {
    ASSERT_FLOAT_EQ(subtractor.noise()[b], before[b] * 0.98f) << b;
  }
}

// A steady tone after one absurd block sounds as it does after none, once the estimate
// has had the time it takes anyway.
TEST(SpectralSubtractor, RecoversFromOneAbsurdBlock) {
  // A bounded block adds at most 0.02 * 480 = 9.6 to a bin. After 250 blocks, where the measured
  // stretch begins, 0.98^250 leaves about 0.06 of that.
  constexpr std::size_t kBlocks = 300;
  const auto tone = [] {
    std::vector<float> out(kBlocks * kN);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] =
          0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    }
    return out;
  };
  auto clean = tone();
  SpectralSubtractor fresh;
  fresh.process(clean, 30.0f);
  const double want = rms(std::span<const float>(clean).last(50 * kN));
  // The finite values exercise the ceiling, the infinity and NaN the reset of a bin's estimate.
  for (const float absurd : {1e30f, 1e6f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(absurd);
    SpectralSubtractor subtractor;
    std::vector<float> block(kN, absurd);
    subtractor.process(block, 30.0f);
    auto after = tone();
    subtractor.process(after, 30.0f);
    for (float n : subtractor.noise()) ASSERT_TRUE(std::isfinite(n));
    const double got = rms(std::span<const float>(after).last(50 * kN));
    // Half a decibel allows a level ratio from about 0.94 to 1.06.
    EXPECT_NEAR(20.0 * std::log10(got / want), 0.0, 0.5);
  }
}

}  // namespace
}  // namespace sonvex_audio::dsp
