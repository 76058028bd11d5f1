#pragma once
// Graphs with the operator mix and sizes of the two embedded models, for
// benchmarks of whole runs and for tests that such graphs load and run. Each
// operator reads the running feature map [1, C, 1, W] and, where its result has
// that shape, replaces it; the weights are padded to the model's count and the
// arena to its size.
#include <array>
#include <cstdint>

#include "sonvex-infer/graph_builder_testing.hpp"

namespace sonvex_infer::testing {

struct SyntheticSpec {
  std::uint32_t channels, width;    // the feature map
  std::uint32_t gru_batch, gru_in;  // batch × input = channels × width
  std::uint32_t gru_hidden;
  std::uint32_t every_bidirectional;  // every n-th GRU runs both ways over gru_steps
  std::uint32_t gru_steps;
  std::uint32_t weights, arena_len;
  std::array<std::uint16_t, 26> ops_per_opcode;  // index = opcode
};

// silvane-like: 440 operators, 514,394 weights, 33,896 arena values.
[[nodiscard]] SyntheticSpec denoiser_like();
// aec-like: 616 operators, 1,182,809 weights, 462,600 arena values.
[[nodiscard]] SyntheticSpec echo_canceller_like();

// Graph inputs: the feature map and a state; output: the last feature map.
[[nodiscard]] GraphBuilder synthetic_graph(const SyntheticSpec& spec);

}  // namespace sonvex_infer::testing
