#pragma once
// A small graph that uses every operator, for tests that need all kernels at once.
#include "sonvex-infer/graph_builder_testing.hpp"

namespace sonvex_infer::testing {

// Inputs: x [1, 2, 1, 8] and state [1, 12]; outputs: a mask [1, 2, 1, 8] and the
// next state [1, 12].
[[nodiscard]] GraphBuilder zoo_graph();

}  // namespace sonvex_infer::testing
