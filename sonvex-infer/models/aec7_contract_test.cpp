// The echo model's own promises, beyond the checks every embedded blob passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sonvex-infer/models/embedded_models.hpp"
#include "sonvex-infer/session.hpp"

namespace sonvex_infer::models {
namespace {

constexpr std::size_t kBins = 481;

class Aec7 : public ::testing::Test {
 protected:
  Aec7() : session_(embedded_model("aec7")) {
    const Model& m = embedded_model("aec7");
    for (std::size_t i = 0; i < m.inputs().size(); ++i) {
      values_.emplace_back(m.slots()[m.inputs()[i]].numel, 0.0f);
    }
  }

  // Fills both spectra with seeded values of the given scale.
  void fill_spectra(std::mt19937& rng, float scale) {
    std::normal_distribution<float> d(0.0f, scale);
    for (std::size_t i : {0, 1}) {
      for (float& v : values_[i]) v = d(rng);
    }
  }

  std::expected<void, InferError> run() {
    std::vector<std::span<const float>> in(values_.begin(), values_.end());
    return session_.run(in);
  }

  // Feeds the next states back as the state inputs.
  void carry_states() {
    static constexpr std::size_t kFrom[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13};
    for (std::size_t i = 0; i < 12; ++i) {
      ASSERT_TRUE(session_.read_output_into(kFrom[i], values_[2 + i]));
    }
  }

  Session session_;
  std::vector<std::vector<float>> values_;
};

TEST_F(Aec7, RefusesAMissingInputAndAShortSpectrum) {
  std::vector<std::span<const float>> in(values_.begin(), values_.end() - 1);
  EXPECT_EQ(session_.run(in).error(), InferError::bad_input_count(14, 13));
  in.assign(values_.begin(), values_.end());
  in[0] = in[0].first(kBins);
  EXPECT_EQ(session_.run(in).error(), InferError::bad_input_len(0, 962, 481));
}

TEST_F(Aec7, MasksTheMicrophoneAndShiftsThePreviousHops) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int hop = 0; hop < 40; ++hop) {
    fill_spectra(rng, 20.0f);
    for (std::size_t i = 10; i < 14; ++i) {
      for (float& v : values_[i]) v = d(rng);
    }
    ASSERT_TRUE(run());
    auto empty = session_.output(5);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto out11 = session_.output(11), out13 = session_.output(13);
    ASSERT_TRUE(out11 && out13);
    EXPECT_EQ(std::memcmp(out11->data(), values_[10].data(), 320 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(out13->data(), values_[12].data(), 320 * sizeof(float)), 0);

    auto y = session_.output(0);
    ASSERT_TRUE(y);
    const auto& x = values_[0];
    for (std::size_t k = 0; k < kBins; ++k) {
      const float re = (*y)[k], im = (*y)[kBins + k];
      EXPECT_LE(std::abs(re), std::abs(x[k])) << k;
      EXPECT_LE(std::abs(im), std::abs(x[kBins + k])) << k;
      // One factor for both planes: the output is parallel to the input.
      EXPECT_NEAR(re * x[kBins + k], im * x[k], 1e-3f * (x[k] * x[k] + x[kBins + k] * x[kBins + k]))
          << k;
    }
  }
}

struct Drive {
  const char* name;
  float scale;  // of the spectra's values
};

class Aec7States : public Aec7, public ::testing::WithParamInterface<Drive> {};

TEST_P(Aec7States, StayFiniteOverAThousandHops) {
  std::mt19937 rng(17);
  for (int hop = 0; hop < 1000; ++hop) {
    fill_spectra(rng, GetParam().scale);
    ASSERT_TRUE(run());
    carry_states();
  }
  for (std::size_t i = 0; i < 14; ++i) {
    auto out = session_.output(i);
    ASSERT_TRUE(out);
    for (float v : *out) ASSERT_TRUE(std::isfinite(v)) << "output " << i;
  }
}

// A full-scale frame windowed by the square-root Hann window sums to about 611
// in a bin; noise at -40 dBFS gives bins near 0.2.
INSTANTIATE_TEST_SUITE_P(Inputs, Aec7States,
                         ::testing::Values(Drive{"Noise", 0.2f}, Drive{"FullScale", 611.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_infer::models
