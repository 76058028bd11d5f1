#pragma once
// Kernels that move, copy and interpolate values: one build each. Shapes are
// trusted; the interpreter has refused every operator whose shapes would take a
// kernel outside its operands or its result.
#include <cstdint>
#include <span>
#include <vector>

#include "sonvex-infer/ops/tensor.hpp"

namespace sonvex_infer::ops {

// Per target axis, the step through the operand that broadcasting gives: the
// operand's axes align to the last of rank target axes; 0 where it lacks an axis
// or has size 1 there. Entries from rank on are 0.
[[nodiscard]] Strides broadcast_strides(Dims operand, std::size_t rank);
// The same over the batch axes of a matrix operand (all but its last two), for
// batch_axes batch axes of the result; strides count the whole operand.
[[nodiscard]] Strides batch_strides(Dims operand, std::size_t batch_axes);

void transpose(const Tensor& x, std::span<const std::int64_t> perm, float* y);
void concat(std::span<const Tensor> inputs, std::int64_t axis, const MutTensor& y);
void slice(const Tensor& x, std::span<const std::int64_t> attrs, const MutTensor& y);
void pad(const Tensor& x, std::span<const std::int64_t> attrs, float value, const MutTensor& y);
void expand(const Tensor& x, const MutTensor& y);
void gather(const Tensor& x, std::int64_t axis, std::span<const std::int64_t> indices,
            const MutTensor& y);

// Index and weight tables of a linear resize, kept by the session so a run
// allocates nothing once they have grown.
struct ResizeTables {
  std::vector<std::int64_t> i0, i1;
  std::vector<float> w;
};
void resize_linear(const Tensor& x, const MutTensor& y, std::vector<float>& scratch_a,
                   std::vector<float>& scratch_b, ResizeTables& tables);

// Per-axis sizes that SLICE's specs give X (axes beyond X's are 1); false for
// a spec the kernel cannot follow.
struct SliceWalk {
  std::array<std::int64_t, kMaxAxes> start{}, step{}, size{};
};
[[nodiscard]] bool plan_slice(Dims x, std::span<const std::int64_t> attrs, SliceWalk& walk);

// Grows a scratch buffer to at least n values, zero-filling the new part.
void grow(std::vector<float>& buffer, std::size_t n);

}  // namespace sonvex_infer::ops
