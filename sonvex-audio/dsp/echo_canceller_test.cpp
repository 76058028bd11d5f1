/*
 * Checks the echo canceller against small synthetic networks built in memory, so every expected
 * sample can be worked out by hand. A model builder turns a few shape and gain settings into a
 * working, rejected or failing network, and the tests feed it with blocks and a far-end queue.
 * They cover the mixdown without reference, the one-hop lag, reset, and the failure paths that
 * must leave the audio alone. The last test drives the whole DSP chain, where a failure is
 * reported once and the stage rests until reset.
 */
#include "sonvex-audio/dsp/echo_canceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "sonvex-audio/dsp/audio_dsp.hpp"
#include "sonvex-infer/graph_builder_testing.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_audio::dsp {
namespace {

using sonvex_infer::Opcode;
using sonvex_infer::testing::GraphBuilder;

struct BlobShape {
  // Counts the two spectra as well as the states; 13 drops the last state and breaks the contract.
  std::size_t inputs = kAecInputs;
  // Input 1 stays at 481 bins, so 400 here still builds a blob but makes the run fail.
  std::uint32_t mic_bins = 481;  // input 0 holds 2 x this
  // Infinity gives a model that runs but yields non-finite output.
  float factor = 0.5f;
};

// A model with the echo contract's shapes: output 0 = input 0 * factor / (1 + n),
// where n, the first value of res_prev1, rises by one per hop; every other state
// passes through.
sonvex_infer::models::ModelSource test_model(BlobShape shape = {}) {
  GraphBuilder g;
  const auto mic = g.input({1, 2, shape.mic_bins});
  g.input({1, 2, 481});
  std::vector<std::uint32_t> states;
  const std::vector<GraphBuilder::Dims> dims = {
      {1, 135680}, {1, 248},  {1, 135680},    {1, 248},       {1, 336},       {1, 13440},
      {1, 496},    {1, 7680}, {1, 1, 1, 320}, {1, 1, 1, 320}, {1, 1, 1, 320}, {1, 1, 1, 320}};
  // The two spectra are already declared, hence the + 2: 13 inputs leave 11 states, indices 0 to
  // 10.
  for (std::size_t i = 0; i + 2 < shape.inputs; ++i) states.push_back(g.input(dims[i]));
  const auto one = g.weight({1}, {1.0f});
  const auto factor = g.weight({1}, {shape.factor});
  const auto count = g.tensor({1, 1, 1, 1});
  g.op(Opcode::Slice, {states[8]}, {count}, {1, 3, 0, 1, 1});
  const auto den = g.tensor({1, 1, 1, 1});
  g.op(Opcode::Add, {count, one}, {den});
  const auto gain = g.tensor({1, 1, 1, 1});
  g.op(Opcode::Div, {factor, den}, {gain});
  const auto cleaned = g.tensor({1, 2, shape.mic_bins});
  // The gain is viewed as a single value so that it scales every bin of both planes.
  g.op(Opcode::Mul, {mic, g.view(gain, {1})}, {cleaned});
  g.output(cleaned);
  // The index is clamped to the last state declared, so a shortened input list can't read past the
  // vector.
  auto copy = [&](std::size_t state) {
    const auto y = g.tensor(dims[state]);
    g.op(Opcode::Copy, {states[std::min(state, states.size() - 1)]}, {y});
    return y;
  };
  for (std::size_t s : {0, 1, 2, 3}) g.output(copy(s));
  g.output(g.weight({1, 0}, {}));
  for (std::size_t s : {4, 5, 6, 7}) g.output(copy(s));
  const auto next = g.tensor({1, 1, 1, 320});
  // Adds one to all 320 values, though the gain reads just the first. Fed back as the next hop's
  // state, it makes the masks run factor / 1, factor / 2, factor / 3.
  g.op(Opcode::Add, {states[8], one}, {next});
  g.output(next);
  for (std::size_t s : {8, 10, 10}) g.output(copy(s));
  // The output count doesn't depend on shape.inputs: 1 + 4 + 1 + 4 + 1 + 3 = 14, which is why the
  // mismatch case logs 13 in / 14 out.
  auto source = sonvex_infer::models::ModelSource::from_blob(g.build());
  EXPECT_TRUE(source.has_value());
  return std::move(*source);
}

// The pattern repeats every 97 samples, which doesn't divide 480, so neighbouring hops differ and
// a swapped or shifted hop shows up.
std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = from + 0.001f * static_cast<float>(i % 97);
  return x;
}

TEST(EchoCanceller, WithoutReferenceAStereoBlockBecomesItsMonoMixdown) {
  // This model fails every run, so passing shows that it never ran.
  EchoCanceller echo(4'096, test_model({.mic_bins = 400}));
  FarEndQueue far;
  std::vector<float> block(960 * 2);
  for (std::size_t f = 0; f < 960; ++f) {
    block[2 * f] = 0.25f;
    block[2 * f + 1] = -0.75f + 0.001f * static_cast<float>(f);
  }
  std::vector<float> expected(block.size());
  // The comparison is exact, so the stage must round as this expression does. Frame 0 gives (0.25
  // - 0.75) / 2 = -0.25 in both channels.
  for (std::size_t f = 0; f < 960; ++f) {
    expected[2 * f] = expected[2 * f + 1] = (block[2 * f] + block[2 * f + 1]) / 2.0f;
  }
  EXPECT_EQ(echo.process(block, 2, far), std::nullopt);
  EXPECT_EQ(block, expected);

  auto mono = ramp(480, 0.1f);
  auto before = mono;
  EXPECT_EQ(echo.process(mono, 1, far), std::nullopt);
  EXPECT_EQ(mono, before);
}

TEST(EchoCanceller, OnlyHopsWithAWholeReferenceHopAreCleaned) {
  EchoCanceller echo(4'096, test_model({.factor = 0.5f}));
  FarEndQueue far;
  std::vector<float> reference(480, 0.3f);
  far.push(reference);
  auto first = ramp(480, 0.2f);
  const auto a = first;
  ASSERT_EQ(echo.process(first, 1, far), std::nullopt);

  // The first call used up the 480 samples before, so these 700 cover the block's first hop and
  // leave 220, too few for its second.
  far.push(std::vector<float>(700, 0.3f));
  auto block = ramp(960, -0.4f);
  const auto c = std::vector<float>(block.begin() + 480, block.end());
  ASSERT_EQ(echo.process(block, 1, far), std::nullopt);
  // The cleaned hop lags by one hop: the previous hop, overlap-added from the
  // first frame's tail (mask 0.5 / (1 + 0)) and this frame's head (0.5 / (1 + 1)).
  const auto w = sqrt_hann_window();
  for (std::size_t i = 1; i < 480; ++i) {
    // Where tail and head weigh the same, the expected gain is (0.5 + 0.25) / 2 = 0.375.
    const float tail = w[i + 480] * w[i + 480], head = w[i] * w[i];
    EXPECT_NEAR(block[i], a[i] * (0.5f * tail + 0.25f * head) / (tail + head), 1e-5f) << i;
  }
  EXPECT_EQ(std::vector<float>(block.begin() + 480, block.end()), c);
  EXPECT_EQ(far.size(), 220u);
}

TEST(EchoCanceller, ResetBehavesLikeAFreshStage) {
  auto model = test_model();
  EchoCanceller used(4'096, model);
  EchoCanceller fresh(4'096, model);
  FarEndQueue far;
  auto run = [&](EchoCanceller& echo) {
    // Leftover reference would make runs differ. Clearing it also lets the two runs in the final
    // comparison happen in either order, as they share this queue.
    far.clear();
    far.push(std::vector<float>(1'440, 0.1f));
    auto block = ramp(1'440, 0.3f);
    EXPECT_EQ(echo.process(block, 1, far), std::nullopt);
    return block;
  };
  (void)run(used);
  (void)run(used);
  // Six hops have raised the model's counter by now; if it survived, the next mask would start at
  // 0.5 / 7 instead of 0.5.
  used.reset();
  EXPECT_TRUE(used.built());
  EXPECT_EQ(run(used), run(fresh));
}

struct FailureCase {
  const char* name;
  BlobShape shape;
  // Interleaved stereo samples: 1'920 is two hops per channel, while 1'000 is 500 frames and no
  // whole number of hops.
  std::size_t block_len;
  AecStatusReason reason;
  std::string log;
};

class EchoCancellerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EchoCancellerFailure, LeavesTheBlockAsItEnteredAndLogs) {
  const FailureCase& c = GetParam();
  // Must exist before the canceller so that a message logged while loading the model is caught
  // too.
  sonvex_log::ScopedCapture log;
  EchoCanceller echo(4'096, test_model(c.shape));
  FarEndQueue far;
  far.push(std::vector<float>(2'000, 0.2f));
  auto block = ramp(c.block_len, 0.1f);
  // Negating the right channel makes the channels differ, so a mixdown left behind by a failed run
  // would be noticed: frame 0 holds 0.1 and -0.101.
  for (std::size_t i = 1; i < block.size(); i += 2) block[i] = -block[i];
  const auto entered = block;
  EXPECT_EQ(echo.process(block, 2, far), c.reason);
  EXPECT_EQ(block, entered);
  EXPECT_FALSE(echo.built());
  // One line for the whole block, even where it spans two hops.
  EXPECT_EQ(log.matching(c.log).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoCancellerFailure,
    ::testing::Values(
        FailureCase{"ContractMismatch",
                    {.inputs = 13},
                    1'920,
                    AecStatusReason::ModelLoadFailed,
                    "[DSP] Failed to initialize AEC7 model: aec7 model contract mismatch: 13 in / "
                    "14 out"},
        FailureCase{"ModelRunFails",
                    {.mic_bins = 400},
                    1'920,
                    AecStatusReason::InferenceFailed,
                    "[DSP] AEC inference failed: "},
        FailureCase{"NonFiniteOutput",
                    {.factor = std::numeric_limits<float>::infinity()},
                    1'920,
                    AecStatusReason::InferenceFailed,
                    "[DSP] AEC inference failed: non-finite AEC output"},
        FailureCase{"LengthNotWholeHops",
                    {},
                    1'000,
                    AecStatusReason::InferenceFailed,
                    "[DSP] AEC inference failed: invalid AEC input length: 500, expected a "
                    "multiple of 480"}),
    [](const auto& info) { return std::string(info.param.name); });

std::shared_ptr<SharedDspSettings> aec_only() {
  auto shared = std::make_shared<SharedDspSettings>();
  shared->value.processing_chain = {"AEC"};
  shared->value.aec_enabled = true;
  return shared;
}

TEST(EchoCancellerInChain, AFailureIsTakenOnceAndTheStageStaysOffUntilReset) {
  sonvex_log::ScopedCapture log;
  AudioDsp dsp(aec_only());
  dsp.replace_aec_model(test_model({.inputs = 13}));
  const auto block = ramp(960, 0.1f);
  for (int stream = 0; stream < 2; ++stream) {
    // Without reference the model isn't run, so every block gets its own far-end audio.
    dsp.push_far_end(std::vector<float>(960, 0.2f));
    (void)dsp.process(block, 1, 100.0);
    // Taking the failure clears it, and the three further blocks must not raise it again.
    EXPECT_EQ(dsp.take_aec_failure(), AecStatusReason::ModelLoadFailed);
    for (int i = 0; i < 3; ++i) {
      dsp.push_far_end(std::vector<float>(960, 0.2f));
      (void)dsp.process(block, 1, 100.0);
      EXPECT_EQ(dsp.take_aec_failure(), std::nullopt);
    }
    // The capture spans both streams, so the count is 1 after the first and 2 after the second:
    // one load attempt per reset.
    EXPECT_EQ(log.matching("Failed to initialize AEC7 model").size(),
              static_cast<std::size_t>(stream + 1));
    dsp.reset();
  }
}

}  // namespace
}  // namespace sonvex_audio::dsp
