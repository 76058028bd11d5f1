/*
 * Builds tiny inference graphs as byte blobs, so that tests can decide what the mask model returns
 * or whether it is accepted at all. Each builder declares its inputs first, then adds the ops, and
 * marks the spectrum result as an output before the rest. The last helper wraps such a blob as a
 * model source for a NoiseReduction.
 */
#include "sonvex-audio/dsp/noise_model_testing.hpp"

#include <gtest/gtest.h>

#include "sonvex-infer/graph_builder_testing.hpp"

namespace sonvex_audio::testing {
namespace {

using sonvex_infer::Opcode;
using sonvex_infer::testing::GraphBuilder;

constexpr std::uint32_t kStates[] = {7368, 1440, 800, 4608};

// Inputs: the spectrum and, unless fewer are asked for, the four states; the
// states are copied to outputs 1 to 4.
std::uint32_t add_inputs(GraphBuilder& g, std::size_t states, std::vector<std::uint32_t>& ids) {
  const auto spectrum = g.input({1, 481, 1, 2});
  for (std::size_t i = 0; i < states; ++i) ids.push_back(g.input({1, kStates[i]}));
  return spectrum;
}

void copy_states(GraphBuilder& g, const std::vector<std::uint32_t>& ids) {
  // Reads four ids whatever the vector's size, so add_inputs must have been asked for all four
  // states.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto out = g.tensor({1, kStates[i]});
    g.op(Opcode::Copy, {ids[i]}, {out});
    g.output(out);
  }
}

}  // namespace

std::vector<std::byte> unit_mask_silvane_blob() {
  GraphBuilder g;
  std::vector<std::uint32_t> states;
  const auto spectrum = add_inputs(g, 4, states);
  const auto out = g.tensor({1, 481, 1, 2});
  g.op(Opcode::Copy, {spectrum}, {out});
  g.output(out);
  copy_states(g, states);
  return g.build();
}

std::vector<std::byte> silence_fails_silvane_blob() {
  GraphBuilder g;
  std::vector<std::uint32_t> states;
  const auto spectrum = add_inputs(g, 4, states);
  // Per bin: power / power (the imaginary parts of bins 0 and 480 are always 0,
  // so the parts alone would fail on every hop).
  const auto squares = g.tensor({1, 481, 1, 2});
  g.op(Opcode::Mul, {spectrum, spectrum}, {squares});
  const auto power = g.tensor({1, 481, 1, 1});
  // The mean of the two squares is half the power, and the half cancels in the division: a bin (3,
  // 4) gives 12.5 / 12.5 = 1.
  g.op(Opcode::ReduceMean, {squares}, {power}, {1, 1, 3});
  const auto ratio = g.tensor({1, 481, 1, 1});
  g.op(Opcode::Div, {power, power}, {ratio});
  const auto out = g.tensor({1, 481, 1, 2});
  // One ratio serves both parts of a bin: 1 leaves them as they are, 0 / 0 makes both NaN.
  g.op(Opcode::Mul, {spectrum, ratio}, {out});
  g.output(out);
  copy_states(g, states);
  return g.build();
}

std::vector<std::byte> four_input_blob() {
  GraphBuilder g;
  std::vector<std::uint32_t> states;
  const auto spectrum = add_inputs(g, 3, states);
  const auto out = g.tensor({1, 481, 1, 2});
  g.op(Opcode::Copy, {spectrum}, {out});
  g.output(out);
  // Slices of the spectrum stand in for the state outputs, because copy_states would need a fourth
  // state.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto s = g.tensor({1, 1, 1, 2});
    g.op(Opcode::Slice, {spectrum}, {s}, {1, 1, 0, 1, 1});
    g.output(s);
  }
  return g.build();
}

dsp::NoiseModels with_silvane_blob(const std::vector<std::byte>& blob) {
  auto source = sonvex_infer::models::ModelSource::from_blob(blob);
  // A blob that does not load fails the test here, and the default model then stays in place.
  EXPECT_TRUE(source) << source.error().text();
  dsp::NoiseModels models;
  if (source) models.silvane = *source;
  return models;
}

}  // namespace sonvex_audio::testing
