/*
 * Exercises the embedded silvane6 model in two ways: directly through a Session, to check how its
 * output spectrum relates to its input, and through SilvaneModel, to check that long streams leave
 * finite samples and states. Both carry the recurrent states from hop to hop, so later hops run on
 * states that the model itself produced.
 */
#include "sonvex-audio/dsp/silvane.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sonvex-audio/dsp/speech_testing.hpp"
#include "sonvex-infer/models/embedded_models.hpp"

namespace sonvex_audio::dsp {
namespace {

const sonvex_infer::Model& embedded() { return sonvex_infer::models::embedded_model("silvane6"); }

TEST(SilvaneModel, OutputIsTheSpectrumTimesOneMaskPerBinInsideZeroToOne) {
  sonvex_infer::Session session(embedded());
  // The fixed seed repeats the same spectra on each run with a given standard library.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  std::vector<float> spectrum(962);
  std::array<std::vector<float>, 4> states;
  for (std::size_t i = 0; i < 4; ++i) states[i].assign(SilvaneModel::kStateSizes[i], 0.0f);
  for (int hop = 0; hop < 20; ++hop) {
    for (float& v : spectrum) v = normal(rng);
    const std::array<std::span<const float>, 5> inputs = {spectrum, states[0], states[1], states[2],
                                                          states[3]};
    ASSERT_TRUE(session.run(inputs));
    auto out = session.output(0);
    ASSERT_TRUE(out);
    for (std::size_t b = 0; b < 481; ++b) {
      // Dividing output by input recovers the mask. The two ratios agree only if one real factor
      // scales both parts of the bin, which leaves its phase unchanged.
      const float m_re = (*out)[2 * b] / spectrum[2 * b];
      const float m_im = (*out)[2 * b + 1] / spectrum[2 * b + 1];
      ASSERT_GT(m_re, 0.0f) << "bin " << b;
      ASSERT_LT(m_re, 1.0f) << "bin " << b;
      ASSERT_NEAR(m_re, m_im, 1e-5f * std::max(1.0f, m_re)) << "bin " << b;
    }
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(session.read_output_into(i + 1, states[i]));
  }
}

TEST(SilvaneModel, StatesStayFiniteOverAThousandHops) {
  struct Case {
    const char* name;
    std::vector<float> signal;
  };
  std::vector<float> square(480'000);
  // The sign flips every 60 samples, a period of 120, which is 400 Hz at 48 kHz. The 480,000
  // samples make 1000 hops.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 60) % 2 ? 1.0f : -1.0f;
  const Case cases[] = {{"noise", testing::white_noise(480'000, 1.0f)},
                        {"full_scale_square", square},
                        {"silence", std::vector<float>(480'000, 0.0f)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so no state carries over from the previous signal.
    auto model = SilvaneModel::init(embedded());
    ASSERT_TRUE(model);
    auto signal = c.signal;
    model->process(signal, 100.0f);
    for (std::size_t i = 0; i < 4; ++i) {
      for (const float v : model->state(i)) ASSERT_TRUE(std::isfinite(v)) << "state " << i + 1;
    }
    for (const float v : signal) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace sonvex_audio::dsp
