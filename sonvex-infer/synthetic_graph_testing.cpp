/*
 * Turns a spec of sizes and operator counts into a runnable graph. The counts are expanded into a
 * list of opcodes, shuffled with a fixed seed, and each entry adds one operator that reads the
 * running map. Results that can be viewed as that map replace it, and the others end in a side
 * list that no operator reads. Weight values are counted on the way so that the total can be
 * topped up at the end.
 */
#include "sonvex-infer/synthetic_graph_testing.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace sonvex_infer::testing {
namespace {

// Repeatable values within plus or minus scale; the salt shifts the sine so that tensors of equal
// size differ. A scale of 0 gives zeros.
std::vector<float> values(std::size_t n, float scale, std::uint32_t salt) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.37f * static_cast<float>(i + salt));
  return v;
}

}  // namespace

// The sizes depend on each other: 36 * 32 = 16 * 72 = 1152 lets a GRU read the whole map as one
// batch, and 1152 must divide evenly by the 32 steps.
SyntheticSpec denoiser_like() {
  SyntheticSpec s{};
  s.channels = 16;
  s.width = 72;
  s.gru_batch = 36;
  s.gru_in = 32;
  s.gru_hidden = 32;
  s.every_bidirectional = 3;
  s.gru_steps = 32;
  s.weights = 514394;
  s.arena_len = 33896;
  // Pairs of opcode and count; opcodes not listed keep the 0 from s{}.
  const std::pair<int, int> mix[] = {{1, 43},  {2, 4},   {3, 50},  {4, 5},   {5, 15},
                                     {6, 46},  {7, 4},   {8, 1},   {9, 1},   {10, 28},
                                     {11, 18}, {12, 6},  {13, 26}, {14, 6},  {16, 84},
                                     {17, 21}, {18, 49}, {19, 2},  {22, 30}, {23, 1}};
  for (auto [code, n] : mix) s.ops_per_opcode[code] = static_cast<std::uint16_t>(n);
  return s;
}

// The same relations hold here: 48 * 96 = 4608 for both map and GRU batch, and 4608 / 64 = 72
// inputs per step.
SyntheticSpec echo_canceller_like() {
  SyntheticSpec s{};
  s.channels = 48;
  s.width = 96;
  s.gru_batch = 48;
  s.gru_in = 96;
  s.gru_hidden = 40;
  s.every_bidirectional = 4;
  s.gru_steps = 64;
  s.weights = 1182809;
  s.arena_len = 462600;
  const std::pair<int, int> mix[] = {{1, 52},  {2, 8},   {3, 78}, {4, 10},   {5, 22},  {6, 58},
                                     {7, 8},   {8, 2},   {9, 3},  {10, 35},  {11, 29}, {12, 4},
                                     {13, 32}, {14, 4},  {15, 4}, {16, 113}, {17, 36}, {18, 74},
                                     {21, 2},  {22, 36}, {23, 2}, {24, 2},   {25, 2}};
  for (auto [code, n] : mix) s.ops_per_opcode[code] = static_cast<std::uint16_t>(n);
  return s;
}

// Needs gru_batch * gru_in equal to channels * width, a map size divisible by gru_steps, and an
// even one for Gather, because the cases below view the map in those shapes.
GraphBuilder synthetic_graph(const SyntheticSpec& spec) {
  GraphBuilder g;
  const std::uint32_t c = spec.channels, w = spec.width, n = c * w;
  const std::vector<std::uint32_t> map_dims{1, c, 1, w};
  const auto frame = g.input(map_dims);
  // The state serves both as n values for Concat and as the initial state of the GRUs, so it takes
  // the larger need: max(4608, 48 * 40) = 4608 for the echo-like spec.
  const std::uint32_t state_len = std::max(n, spec.gru_batch * spec.gru_hidden);
  const auto state = g.input({1, state_len});
  std::uint32_t main = frame;
  std::uint32_t salt = 0;
  std::uint64_t weights_used = 0;
  // Create weights only through this or constant: both add to weights_used, on which the final
  // padding relies.
  auto weight = [&](std::vector<std::uint32_t> dims, float scale) {
    std::uint64_t count = 1;
    for (auto d : dims) count *= d;
    weights_used += count;
    return g.weight(std::move(dims), values(count, scale, salt++));
  };
  auto constant = [&](std::vector<std::uint32_t> dims, float v) {
    std::uint64_t count = 1;
    for (auto d : dims) count *= d;
    weights_used += count;
    return g.weight(std::move(dims), std::vector<float>(count, v));
  };
  auto fresh = [&] { return g.tensor(map_dims); };
  // Reinterprets a result as the map without adding an operator, which keeps the operator count
  // equal to the mix.
  auto as_map = [&](std::uint32_t id) { return g.view(id, map_dims); };
  std::vector<std::uint16_t> order;
  // Starts at 1 because 0 is not an opcode.
  for (std::uint16_t code = 1; code < spec.ops_per_opcode.size(); ++code) {
    order.insert(order.end(), spec.ops_per_opcode[code], code);
  }
  // The fixed seed repeats the same order from run to run; the standard leaves the algorithm of
  // shuffle open, so another library may order differently.
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  const auto per_channel = weight({1, c, 1, 1}, 0.5f);
  std::uint32_t convs = 0, grus = 0;
  std::vector<std::uint32_t> side;  // results off the main path, read by nothing
  for (const std::uint16_t code : order) {
    const auto op = static_cast<Opcode>(code);
    switch (op) {
      case Opcode::Add:
      case Opcode::Sub:
      case Opcode::Mul:
      case Opcode::Div: {
        const auto y = fresh();
        // Division gets a constant 2 because per_channel starts with sin(0) = 0 and would produce
        // infinities.
        g.op(op, {main, op == Opcode::Div ? constant({1}, 2.0f) : per_channel}, {y});
        main = y;
        break;
      }
      case Opcode::Pow:
      case Opcode::Sqrt:
      case Opcode::Log: {
        // Off the main path, so that NaNs of negative values go nowhere.
        const auto y = fresh();
        if (op == Opcode::Pow) {
          g.op(op, {main, constant({1}, 2.0f)}, {y});
        } else {
          g.op(op, {main}, {y});
        }
        side.push_back(y);
        break;
      }
      case Opcode::Sigmoid:
      case Opcode::Copy: {
        const auto y = fresh();
        g.op(op, {main}, {y});
        main = y;
        break;
      }
      case Opcode::Clip: {
        const auto y = fresh();
        g.op(op, {main}, {y}, {1, 1}, {0.0f, 1.0f});
        main = y;
        break;
      }
      case Opcode::MatMul: {
        const auto y = g.tensor({1, c, w});
        // Each result sums w products with weights of at most 1 / w, so its magnitude cannot
        // exceed the largest input and the map does not grow.
        g.op(op, {g.view(main, {1, c, w}), weight({w, w}, 1.0f / static_cast<float>(w))}, {y});
        main = as_map(y);
        break;
      }
      case Opcode::Conv: {
        const auto y = fresh();
        // Alternates between a pointwise convolution, starting with the first, and a depthwise
        // one.
        if (convs++ % 2 == 0) {
          g.op(op, {main, weight({c, c, 1, 1}, 1.0f / static_cast<float>(c)), weight({c}, 0.1f)},
               {y}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1});
        } else {
          // One value of padding on each side offsets the kernel of 3, so the width stays w; the
          // group count c makes it depthwise.
          g.op(op, {main, weight({c, 1, 1, 3}, 0.3f), weight({c}, 0.1f)}, {y},
               {1, 3, 1, 1, 1, 1, 0, 1, 0, 1, static_cast<std::int64_t>(c), 1});
        }
        main = y;
        break;
      }
      case Opcode::ConvTranspose: {
        // Doubles the width with stride 2, as the models' upsampling does.
        const auto y = g.tensor({1, c, 1, 2 * w});
        // The last two attributes are the output padding, which makes the width exact: for w = 72,
        // 71 * 2 - 2 + 3 + 1 = 144.
        g.op(op, {main, weight({c, 1, 1, 3}, 0.3f), weight({c}, 0.1f)}, {y},
             {1, 3, 1, 2, 1, 1, 0, 1, 0, 1, static_cast<std::int64_t>(c), 1, 0, 1});
        side.push_back(y);
        break;
      }
      case Opcode::Gru: {
        const std::uint32_t h = spec.gru_hidden;
        // With every_bidirectional = 3, GRUs 0, 3, 6 and so on run both ways; 0 turns that form
        // off and also avoids the division by zero.
        if (spec.every_bidirectional != 0 && grus++ % spec.every_bidirectional == 0) {
          const std::uint32_t s = spec.gru_steps, in = n / s;
          const auto y = g.tensor({s, 2, 1, h});
          g.op(op,
               {g.view(main, {s, 1, in}), weight({2, 3 * h, in}, 0.1f), weight({2, 3 * h, h}, 0.1f),
                weight({2, 6 * h}, 0.1f), weight({2, 1, h}, 0.0f)},
               {y, kAbsent}, {h, 2, 1});
          side.push_back(y);
        } else {
          const std::uint32_t b = spec.gru_batch, in = spec.gru_in;
          // This form runs a single step over a batch, starting from the state input and keeping
          // only the final state.
          const auto h0 = g.view(state, {1, b, h});
          const auto y_h = g.tensor({1, b, h});
          g.op(op,
               {g.view(main, {1, b, in}), weight({1, 3 * h, in}, 0.1f), weight({1, 3 * h, h}, 0.1f),
                weight({1, 6 * h}, 0.1f), h0},
               {kAbsent, y_h}, {h, 0, 1});
          side.push_back(y_h);
        }
        break;
      }
      case Opcode::BatchNorm: {
        const auto y = fresh();
        // The last operand is the variance and is a constant 1, as the sine weights can be
        // negative and would give NaN under the square root.
        g.op(op,
             {main, constant({c}, 1.0f), weight({c}, 0.1f), weight({c}, 0.1f), constant({c}, 1.0f)},
             {y}, {}, {1e-5f});
        main = y;
        break;
      }
      case Opcode::LayerNorm: {
        const auto y = g.tensor({1, 1, c, w});
        g.op(op, {g.view(main, {1, 1, c, w}), weight({c, w}, 1.0f), weight({c, w}, 0.1f)}, {y}, {2},
             {1e-8f});
        main = as_map(y);
        break;
      }
      case Opcode::Transpose: {
        const auto y = g.tensor({1, w, c});
        g.op(op, {g.view(main, {1, c, w})}, {y}, {0, 2, 1});
        // The values are not moved back into channel order; the following operators only need the
        // right number of them.
        main = as_map(y);
        break;
      }
      case Opcode::Concat: {
        // Twice the map's size; the view below carries on with n of these values.
        const auto y = g.tensor({1, 2 * n});
        g.op(op, {g.view(main, {1, n}), g.view(state, {1, n})}, {y}, {1});
        main = as_map(y);
        break;
      }
      case Opcode::Slice: {
        const auto y = g.tensor({1, n});
        // Slices the full range 0 to n, so the result still fits the map.
        g.op(op, {g.view(main, {1, n})}, {y}, {1, 1, 0, n, 1});
        main = as_map(y);
        break;
      }
      case Opcode::Pad: {
        const auto y = g.tensor({1, c, 1, w + 1});
        g.op(op, {main}, {y}, {0, 0, 0, 0, 0, 0, 0, 1}, {0.0f});
        side.push_back(y);
        break;
      }
      case Opcode::Gather: {
        const auto y = g.tensor({1, n / 2});
        // Takes the second half of the map, seen as two rows of n / 2.
        g.op(op, {g.view(main, {1, 2, n / 2})}, {y}, {1, 1});
        side.push_back(y);
        break;
      }
      case Opcode::ReduceMean:
      case Opcode::ReduceL2: {
        // The choice follows the number of side results so far, so both the channel and the width
        // reduction occur in a mixed order.
        const bool channels = side.size() % 2 == 0;
        const auto y = channels ? g.tensor({1, 1, 1, w}) : g.tensor({1, c, 1});
        g.op(op, {main}, {y}, {0, 1, channels ? 1 : 3});
        side.push_back(y);
        break;
      }
      case Opcode::Resize: {
        const auto y = g.tensor({1, c, 1, 2 * w});
        g.op(op, {main}, {y});
        side.push_back(y);
        break;
      }
      case Opcode::Expand:
        // Adds no operator, so the count matches the mix only while its Expand entry is 0.
        break;
    }
  }
  g.output(main);
  // Runs after the last operator, when the total is final. The zeros are read by no operator and
  // only bring the weight count up to the spec.
  if (weights_used < spec.weights)
    weight({static_cast<std::uint32_t>(spec.weights - weights_used)}, 0.0f);
  g.force_arena_len(spec.arena_len);
  return g;
}

}  // namespace sonvex_infer::testing
