/*
 * Builds one small graph in which each operator kind appears at least once, with weights from a
 * fixed sine so that runs can be compared. The data goes from features through convolutions, a GRU
 * step and a dense layer to a mask that scales the input. The second output has the size of the
 * second input, so a caller can feed it back as the next frame's state.
 */
#include "sonvex-infer/zoo_graph_testing.hpp"

#include <cmath>

namespace sonvex_infer::testing {
namespace {

// Repeatable values within plus or minus scale; the offset 0.3 keeps the first one from being 0.
std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.7f * static_cast<float>(i) + 0.3f);
  return v;
}

}  // namespace

GraphBuilder zoo_graph() {
  GraphBuilder g;
  const auto x = g.input({1, 2, 1, 8});
  const auto state = g.input({1, 12});
  // Magnitude-like features: x², mean over channels, log of a clipped value.
  const auto two = g.weight({1}, {2.0f});
  // Squaring first keeps the later square root away from negative values, so that rt is the
  // magnitude of x.
  const auto sq = g.tensor({1, 2, 1, 8});
  g.op(Opcode::Pow, {x, two}, {sq});
  const auto l2 = g.tensor({1, 1, 1, 8});
  g.op(Opcode::ReduceL2, {x}, {l2}, {1, 1, 1});
  const auto floor = g.tensor({1, 1, 1, 8});
  // The lower bound keeps the logarithm finite where both channels are 0.
  g.op(Opcode::Clip, {l2}, {floor}, {1, 0}, {1e-6f, 0.0f});
  const auto lg = g.tensor({1, 1, 1, 8});
  g.op(Opcode::Log, {floor}, {lg});
  const auto rt = g.tensor({1, 2, 1, 8});
  g.op(Opcode::Sqrt, {sq}, {rt});
  const auto both = g.tensor({1, 3, 1, 8});
  g.op(Opcode::Concat, {rt, lg}, {both}, {1});
  // Convolutions: pointwise, depthwise with padding, general, transposed.
  const auto pw = g.tensor({1, 4, 1, 8});
  g.op(Opcode::Conv, {both, g.weight({4, 3, 1, 1}, ramp(12, 0.4f)), g.weight({4}, ramp(4, 0.1f))},
       {pw}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1});
  const auto bn = g.tensor({1, 4, 1, 8});
  g.op(Opcode::BatchNorm,
       {pw, g.weight({4}, {1, 1.5f, 0.5f, 1}), g.weight({4}, ramp(4, 0.2f)),
        g.weight({4}, ramp(4, 0.1f)), g.weight({4}, {1, 2, 0.5f, 0.25f})},
       {bn}, {}, {1e-5f});
  // Stride 2 with one value of padding on each side halves the width: (8 + 2 - 3) / 2 + 1 = 4.
  const auto dw = g.tensor({1, 4, 1, 4});
  g.op(Opcode::Conv, {bn, g.weight({4, 1, 1, 3}, ramp(12, 0.5f)), g.weight({4}, ramp(4, 0.05f))},
       {dw}, {1, 3, 1, 2, 1, 1, 0, 1, 0, 1, 4, 1});
  const auto act = g.tensor({1, 4, 1, 4});
  g.op(Opcode::Sigmoid, {dw}, {act});
  // Without padding the kernel of 3 leaves 4 - 3 + 1 = 2 columns.
  const auto gen = g.tensor({1, 2, 1, 2});
  g.op(Opcode::Conv, {act, g.weight({2, 4, 1, 3}, ramp(24, 0.3f))}, {gen},
       {1, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0});
  // Two groups, stride 2 and an output padding of 1 give 1 * 2 + 3 + 1 = 6 columns.
  const auto up = g.tensor({1, 2, 1, 6});
  g.op(Opcode::ConvTranspose,
       {gen, g.weight({2, 1, 1, 3}, ramp(6, 0.6f)), g.weight({2}, {0.1f, -0.1f})}, {up},
       {1, 3, 1, 2, 1, 1, 0, 0, 0, 0, 2, 1, 0, 1});
  // From 6 to 8 columns, a factor that is not a whole number.
  const auto up8 = g.tensor({1, 2, 1, 8});
  g.op(Opcode::Resize, {up}, {up8});
  // A recurrent step carried through the state input, then a dense layer.
  const auto seq = g.tensor({1, 1, 16});
  g.op(Opcode::Transpose, {g.view(up8, {1, 16, 1})}, {seq}, {0, 2, 1});
  const auto h0 = g.tensor({1, 1, 4});
  // The first four state values are the GRU's initial state; next must therefore begin with yh.
  g.op(Opcode::Slice, {g.view(state, {1, 1, 12})}, {h0}, {1, 2, 0, 4, 1});
  const auto yh = g.tensor({1, 1, 4});
  g.op(Opcode::Gru,
       {seq, g.weight({1, 12, 16}, ramp(192, 0.2f)), g.weight({1, 12, 4}, ramp(48, 0.3f)),
        g.weight({1, 24}, ramp(24, 0.1f)), h0},
       {kAbsent, yh}, {4, 0, 1});
  const auto bi = g.tensor({2, 2, 1, 4});
  // Reads the two channels as two steps of 8 values, in both directions.
  g.op(Opcode::Gru,
       {g.view(up8, {2, 1, 8}), g.weight({2, 12, 8}, ramp(192, 0.25f)),
        g.weight({2, 12, 4}, ramp(96, 0.2f)), g.weight({2, 24}, ramp(48, 0.1f)), kAbsent},
       {bi, kAbsent}, {4, 2, 1});
  const auto bi_flat = g.view(bi, {1, 16});
  const auto normed = g.tensor({1, 16});
  g.op(Opcode::LayerNorm, {bi_flat, g.weight({16}, ramp(16, 1.0f)), g.weight({16}, ramp(16, 0.1f))},
       {normed}, {1}, {1e-8f});
  const auto dense = g.tensor({1, 1, 8});
  g.op(Opcode::MatMul, {g.view(normed, {1, 1, 16}), g.weight({16, 8}, ramp(128, 0.2f))}, {dense});
  const auto mean = g.tensor({1, 1, 1});
  // Axis -1 counts from the end and means the last axis.
  g.op(Opcode::ReduceMean, {dense}, {mean}, {1, 1, -1});
  const auto centred = g.tensor({1, 1, 8});
  g.op(Opcode::Sub, {dense, mean}, {centred});
  const auto scaled = g.tensor({1, 1, 8});
  g.op(Opcode::Div, {centred, g.weight({1}, {4.0f})}, {scaled});
  const auto mask8 = g.tensor({1, 1, 8});
  g.op(Opcode::Sigmoid, {scaled}, {mask8});
  const auto mask = g.tensor({1, 2, 1, 8});
  g.op(Opcode::Expand, {g.view(mask8, {1, 1, 1, 8})}, {mask});
  const auto out = g.tensor({1, 2, 1, 8});
  g.op(Opcode::Mul, {x, mask}, {out});
  // Next state: the GRU state, a gathered plane, a padded mean.
  const auto plane = g.tensor({1, 8});
  // Index -1 selects the last of the two channels.
  g.op(Opcode::Gather, {g.view(out, {1, 2, 8})}, {plane}, {1, -1});
  const auto padded = g.tensor({1, 1, 2});
  // The pads list the starts of the three axes, then their ends; the 1 puts a zero before the
  // mean, giving {0, mean}.
  g.op(Opcode::Pad, {g.view(mean, {1, 1, 1})}, {padded}, {0, 0, 1, 0, 0, 0}, {0.0f});
  const auto rest = g.tensor({1, 2});
  g.op(Opcode::Add, {g.view(padded, {1, 2}), g.weight({2}, {0.5f, 0.25f})}, {rest});
  const auto next = g.tensor({1, 12});
  const auto yh_flat = g.view(yh, {1, 4});
  const auto half = g.tensor({1, 2});
  g.op(Opcode::Slice, {plane}, {half}, {1, 1, 0, 2, 1});
  const auto copy = g.tensor({1, 4});
  g.op(Opcode::Copy, {g.view(plane, {1, 4})}, {copy});
  // The parts add up to the state's length, 4 + 2 + 2 + 4 = 12.
  g.op(Opcode::Concat, {yh_flat, half, rest, copy}, {next}, {1});
  // Callers address outputs by position: 0 is the masked signal and 1 the next state.
  g.output(out);
  g.output(next);
  return g;
}

}  // namespace sonvex_infer::testing
